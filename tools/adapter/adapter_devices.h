// The adapter's devices by serial number, each reached through a local
// device URI opened with libtovix.
#pragma once

#include "tovix.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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

    std::vector<uint32_t> serials() const;
    // Opens the device unless its handle is open; false, with why, when it
    // cannot be opened. A device that failed to open is tried again at most
    // once a second.
    bool open(uint32_t serial, std::string *why);
    // Runs one device command; the response is resized to response_len. A
    // device found lost (result_nodevice) is closed ("device N: lost") and
    // opened again by the next open or request ("device N: back").
    int request(uint32_t serial, const char code[4], const std::vector<uint8_t> &payload,
                std::vector<uint8_t> *response);
    void close_all();

    // The library's log callback for the adapter: each thread's first error
    // line of an open is kept to say why it failed; *verbose (a bool) also
    // prints errors and warnings on standard error.
    static void log_line(int level, const wchar_t *message, void *verbose);

  private:
    struct device {
        std::string uri;
        int handle = -1;
        bool lost = false;   // closed after a request found it gone
        bool failed = false; // the last open failed, at failed_at
        std::chrono::steady_clock::time_point failed_at{};
    };
    // Opens d unless it is open or failed less than a second ago; mutex_ held.
    bool reopen(uint32_t serial, device &d, std::string *why);
    std::mutex mutex_; // guards the handles; requests run outside it
    std::map<uint32_t, device> devices_;
};
