// The adapter's devices by serial number, each reached through a local
// device URI opened with libtovix.
#pragma once

#include "tovix.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Told each device's new state: "open", "lost", "reopened" (open again
    // after it was lost), "configured" (its URI changed; not open yet). Set
    // before the first open; called with the table's lock held.
    void set_state_listener(std::function<void(uint32_t serial, const char *state)> listener) {
        state_listener_ = std::move(listener);
    }
    // Serves these devices from now on (serial number -> URI): a device no
    // longer named is closed, one whose URI changed is closed and opened
    // again on its next request, the others stay as they are. Returns one
    // line per change ("device 1234 added: URI").
    std::vector<std::string> reconfigure(const std::map<uint32_t, std::string> &wanted);

    // The library's log callback for the adapter: each thread's first error
    // line of an open is kept to say why it failed; *verbose (an
    // std::atomic<bool>, which a reload may change) also prints errors and
    // warnings on standard error.
    static void log_line(int level, const wchar_t *message, void *verbose);

  private:
    struct device {
        std::string uri;
        int handle = -1;
        bool lost = false;   // closed after a request found it gone
        bool failed = false; // the last open failed, at failed_at
        std::chrono::steady_clock::time_point failed_at{};
        // Held for a request on the handle: closing waits for it.
        std::shared_ptr<std::mutex> in_use = std::make_shared<std::mutex>();
    };
    // Opens d unless it is open or failed less than a second ago; mutex_ held.
    bool reopen(uint32_t serial, device &d, std::string *why);
    void tell(uint32_t serial, const char *state) {
        if (state_listener_) state_listener_(serial, state);
    }
    std::mutex mutex_; // guards the handles; requests run outside it
    std::map<uint32_t, device> devices_;
    std::function<void(uint32_t, const char *)> state_listener_;
};
