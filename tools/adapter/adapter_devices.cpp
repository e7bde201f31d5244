// The adapter's device table: serial numbers to local device URIs, each
// opened through libtovix on first use.
#include "adapter_devices.h"

#include "../common/log_message.h"
#include "adapter_log.h"
#include "lirp/uri.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// The shortest time between two failed attempts to open the same device.
constexpr std::chrono::seconds reopen_pause{1};

// The first error line the library logged on this thread since it was cleared.
thread_local std::string first_error;
// True only while tovix_open_device runs on this thread. Being thread_local, an open on one thread
// never takes an error line logged by another.
thread_local bool keeping_errors = false;

// A device the adapter can open itself: a serial port or a UDP device.
bool is_local_device_uri(const std::string &uri) {
    std::unique_ptr<lirp_uri_t> parsed(new lirp_uri_t{});
    if (lirp_uri_parse(uri.c_str(), parsed.get()) != 0) return false;
    // A com: URI needs a path, and a udp URI needs a host and a nonzero port; any other scheme is
    // refused.
    if (strcasecmp(parsed->scheme, "com") == 0) return parsed->path[0] != '\0';
    if (strcasecmp(parsed->scheme, "udp") == 0) return parsed->host[0] != '\0' && parsed->port > 0;
    return false;
}

// One device command through the public API. Getters return their record,
// setters take theirs from the payload (missing bytes are zero).
int run_command(int handle, const std::string &code, const std::vector<uint8_t> &payload,
                std::vector<uint8_t> *record) {
    // Copies the raw bytes of the filled struct into record, whatever its size; request later fits
    // them to the caller's length.
    auto get = [&](auto getter, auto value) {
        int rc = getter(handle, &value);
        record->assign(reinterpret_cast<uint8_t *>(&value),
                       reinterpret_cast<uint8_t *>(&value) + sizeof value);
        return rc;
    };
    // A short payload leaves the rest of channel zeroed, and a longer one is cut to sizeof
    // channel.
    auto set = [&](auto setter) {
        channel_for_line_t channel{};
        memcpy(&channel, payload.data(), std::min(payload.size(), sizeof channel));
        return setter(handle, &channel);
    };
    if (code == "ginf") return get(tovix_get_identity_information, identity_information_t{});
    if (code == "gchs") return get(tovix_get_chain_structure, chain_structure_t{});
    if (code == "gcha") return get(tovix_get_channel_for_line_a, channel_for_line_t{});
    if (code == "gchb") return get(tovix_get_channel_for_line_b, channel_for_line_t{});
    if (code == "scha") return set(tovix_set_channel_for_line_a);
    if (code == "schb") return set(tovix_set_channel_for_line_b);
    if (code == "aoff") return tovix_all_channels_off(handle);
    if (code == "save") return tovix_save_settings(handle);
    if (code == "read") return tovix_read_settings(handle);
    if (code == "rest") return tovix_reset(handle);
    // An unknown code never reaches the library.
    return result_error;
}

} // namespace

// The serial is hexadecimal: "1234=com:/dev/ttyUSB0" gives 0x1234. Without '=', digits is the
// whole text; *end then points at the '=' or other non-hex text, and the check fails. An empty URI
// after '=' fails too.
bool adapter_devices::add(const std::string &assignment, std::string *error) {
    const size_t equals = assignment.find('=');
    const std::string digits = assignment.substr(0, equals);
    char *end = nullptr;
    unsigned long serial = strtoul(digits.c_str(), &end, 16);
    if (equals == std::string::npos || digits.empty() || *end != '\0' || serial > 0xFFFFFFFFul ||
        equals + 1 == assignment.size()) {
        *error = "device must be SERIAL=URI with a hexadecimal serial number: " + assignment;
        return false;
    }
    const std::string uri = assignment.substr(equals + 1);
    if (!is_local_device_uri(uri)) {
        *error = "not a serial (com:) or UDP (udp://HOST:PORT) device URI: " + uri;
        return false;
    }
    if (devices_.count(static_cast<uint32_t>(serial)) != 0) {
        *error = "serial number " + digits + " given twice";
        return false;
    }
    devices_[static_cast<uint32_t>(serial)].uri = uri;
    return true;
}

// The serials come in ascending order, since devices_ is a std::map.
std::vector<uint32_t> adapter_devices::serials() const {
    std::vector<uint32_t> all;
    for (const auto &entry : devices_)
        all.push_back(entry.first);
    return all;
}

// Keeps only the first error line during an open on this thread, so a later line does not hide the
// first cause. The verbose pointer is read on each call, so a change to the flag takes effect at
// once.
void adapter_devices::log_line(int level, const wchar_t *message, void *verbose) {
    if (level == loglevel_error && message != nullptr && keeping_errors && first_error.empty())
        first_error = message_of(message);
    if (verbose != nullptr && *static_cast<std::atomic<bool> *>(verbose))
        adapter_library_log(level, message, nullptr);
}

// Returns true at once when the handle is already open. Within reopen_pause of a failure it
// refuses without calling the library, so a missing device is not probed on every request.
bool adapter_devices::reopen(uint32_t serial, device &d, std::string *why) {
    if (d.handle >= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (d.failed && now - d.failed_at < reopen_pause) {
        *why = "cannot open " + d.uri + ": it failed less than a second ago";
        return false;
    }
    first_error.clear();
    keeping_errors = true;
    d.handle = tovix_open_device(d.uri.c_str());
    keeping_errors = false;
    d.failed = d.handle < 0;
    // failed_at moves only on failure, so the pause runs from the latest failed attempt.
    if (d.failed) {
        d.failed_at = now;
        *why = "cannot open " + d.uri + (first_error.empty() ? "" : ": " + first_error);
        return false;
    }
    tell(serial, d.lost ? "reopened" : "open");
    if (d.lost) {
        d.lost = false;
        adapter_log("device %X: back", serial);
    }
    return true;
}

bool adapter_devices::open(uint32_t serial, std::string *why) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(serial);
    if (it == devices_.end()) {
        *why = "unknown";
        return false;
    }
    return reopen(serial, it->second, why);
}

// Locks in two stages. Under mutex_ it takes the device's in_use mutex, then locks that mutex with
// mutex_ released, so a slow request on one device never holds the whole table. mutex_ is never
// held while it waits for an in_use mutex, so this order and reconfigure's cannot deadlock.
int adapter_devices::request(uint32_t serial, const char code[4], const std::vector<uint8_t> &payload,
                             std::vector<uint8_t> *response) {
    std::shared_ptr<std::mutex> in_use;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(serial);
        if (it == devices_.end()) return result_nodevice;
        in_use = it->second.in_use;
    }
    // Held until the handle is no longer used: a reload that retires the
    // device closes it only then.
    std::lock_guard<std::mutex> using_device(*in_use);
    int handle = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(serial);
        std::string why;
        // A device changed meanwhile has a new entry: its new URI opens on the next request.
        if (it == devices_.end() || it->second.in_use != in_use) return result_nodevice;
        if (reopen(serial, it->second, &why)) handle = it->second.handle;
    }
    // The length the caller asked for. A 4-byte response from a 32-byte record keeps the first 4
    // bytes, and a longer response is padded with zeros. A device that cannot be opened returns
    // before *response is touched.
    size_t wanted = response->size();
    if (handle < 0) return result_nodevice;
    std::vector<uint8_t> record;
    int rc = run_command(handle, std::string(code, 4), payload, &record);
    record.resize(wanted, 0);
    *response = std::move(record);
    if (rc == result_nodevice) {
        // Closed outside the lock: closing waits for other requests on the handle.
        bool closing = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = devices_.find(serial);
            // The handle is cleared only if the entry still holds the handle this request used, so
            // a device that has already been reset or replaced is not marked lost.
            if (it != devices_.end() && it->second.handle == handle) {
                it->second.handle = -1;
                it->second.lost = closing = true;
                tell(serial, "lost");
            }
        }
        if (closing) {
            adapter_log("device %X: lost", serial);
            tovix_close_device(&handle);
        }
    }
    return rc;
}

// The first pass drops serials no longer wanted. The second adds new serials and replaces those
// whose URI changed, and leaves unchanged ones with their open handle. The lines come in ascending
// serial order: all removals first, then additions and changes.
std::vector<std::string> adapter_devices::reconfigure(const std::map<uint32_t, std::string> &wanted) {
    auto name = [](uint32_t serial) {
        char text[16];
        snprintf(text, sizeof text, "%X", serial);
        return std::string(text);
    };
    std::vector<std::string> changes;
    std::vector<device> retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (wanted.count(it->first) != 0) {
                ++it;
                continue;
            }
            changes.push_back("device " + name(it->first) + " removed");
            retired.push_back(std::move(it->second));
            it = devices_.erase(it);
        }
        for (const auto &[serial, uri] : wanted) {
            auto it = devices_.find(serial);
            if (it != devices_.end() && it->second.uri == uri) continue;
            changes.push_back("device " + name(serial) + (it == devices_.end() ? " added: " : " changed: ") +
                              uri);
            if (it != devices_.end()) {
                retired.push_back(std::move(it->second));
                tell(serial, "configured");
            }
            // device{uri} brings a fresh in_use mutex, and that is how a request that began on the
            // old entry sees it has been replaced.
            devices_[serial] = device{uri};
        }
    }
    // Outside the table's lock: a request still running on a retired
    // device finishes first.
    for (device &d : retired) {
        std::lock_guard<std::mutex> using_device(*d.in_use);
        if (d.handle >= 0) tovix_close_device(&d.handle);
    }
    return changes;
}

// Takes only mutex_, not any device's in_use mutex.
void adapter_devices::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : devices_) {
        if (entry.second.handle >= 0) tovix_close_device(&entry.second.handle);
        entry.second.handle = -1;
    }
}
