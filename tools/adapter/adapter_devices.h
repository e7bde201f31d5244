// The adapter's devices by serial number, each reached through a local
// device URI opened with libtovix.
#pragma once

#include "tovix.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class adapter_devices {
  public:
    // "SERIAL=URI" with a hexadecimal serial number, not given before, and a
    // well-formed local device URI (com: or udp:).
    bool add(const std::string &assignment, std::string *error);
    bool empty() const { return devices_.empty(); }
    size_t size() const { return devices_.size(); }

    bool known(uint32_t serial) const { return devices_.count(serial) != 0; }
    // Opens the device on first use; false when it cannot be opened.
    bool open(uint32_t serial);
    // Runs one device command; the response is resized to response_len.
    int request(uint32_t serial, const char code[4], const std::vector<uint8_t> &payload,
                std::vector<uint8_t> *response);
    void close_all();
    // Serves these devices from now on (serial number -> URI): a device no
    // longer named is closed, one whose URI changed is closed and opened
    // again on its next request, the others stay as they are. Returns one
    // line per change ("device 1234 added: URI").
    std::vector<std::string> reconfigure(const std::map<uint32_t, std::string> &wanted);

  private:
    struct device {
        std::string uri;
        int handle = -1;
        // Held for a request on the handle: closing waits for it.
        std::shared_ptr<std::mutex> in_use = std::make_shared<std::mutex>();
    };
    std::mutex mutex_; // guards the handles; requests run outside it
    std::map<uint32_t, device> devices_;
};
