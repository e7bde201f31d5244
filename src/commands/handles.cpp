/*
 * Keeps the process-wide table from integer handles to open devices and runs every device request
 * through it. tovix_open_device creates a lirp device, draws an unused random handle and stores a
 * heap entry for it. run_device_request checks the entry out, sends one request and checks it back
 * in. tovix_close_device unlinks the entry and waits until its users count drops to zero before
 * destroying the device. One mutex guards both the map and each entry's users count, and
 * device_released is signalled whenever a count reaches zero.
 */
#include "commands/handles.h"

#include "lirp/lirp.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A table entry. users counts the requests that looked the handle up and
// have not finished; a close removes the entry, then waits for them.
struct handle_entry {
    lirp_device_t *device;
    int users;
    std::string uri; // as the application gave it, for the failure lines
};

std::mutex impl_by_handle_mutex;
std::condition_variable device_released;
std::map<int, handle_entry *> impl_by_handle;

// Raising users under the table's mutex is what keeps a concurrent close from deleting the entry
// between this lookup and the end of the request.
handle_entry *checkout(int handle) {
    std::lock_guard<std::mutex> lock(impl_by_handle_mutex);
    auto it = impl_by_handle.find(handle);
    if (it == impl_by_handle.end()) return nullptr;
    ++it->second->users;
    return it->second;
}

void checkin(handle_entry *entry) {
    std::lock_guard<std::mutex> lock(impl_by_handle_mutex);
    // The count falls and the notification is sent under the same lock that the closing thread's
    // wait predicate reads.
    if (--entry->users == 0) device_released.notify_all();
}

} // namespace

int draw_free_handle(const std::function<bool(int)> &taken, const std::function<int()> &draw) {
    for (int attempt = 0; attempt < handle_draws; ++attempt) {
        int handle = draw();
        if (!taken(handle)) return handle;
    }
    return -1;
}

namespace {

const char *meaning_of(int result) {
    switch (result) {
    case result_value_error:
        return "the device rejected the value";
    case result_nodevice:
        return "the device is gone or unreachable";
    case result_timeout:
        return "no answer in time";
    default:
        return "the request failed";
    }
}

} // namespace

int run_device_request(int handle, const char *what, const char *code, const uint8_t *request,
                       uint8_t request_len, uint8_t *response, uint8_t response_len) {
    // Negative handles skip the lookup; a handle stored by tovix_open_device is never negative.
    handle_entry *entry = handle < 0 ? nullptr : checkout(handle);
    if (entry == nullptr) {
        TLOG_E("%s failed: no device is open with handle %d", what, handle);
        return result_error;
    }
    // Clearing the cause first keeps a reason noted by an earlier call out of this request's error
    // line.
    tovix_forget_cause();
    int result = lirp_device_send_request(entry->device, code, request, request_len, response, response_len);
    // The one line that says why, after the lines of the layers below.
    if (result != result_ok)
        TLOG_E("%s on %s failed: %s", what, entry->uri.c_str(), tovix_take_cause(meaning_of(result)).c_str());
    checkin(entry);
    return result;
}

extern "C" int tovix_open_device(const char *uri) {
    if (uri == nullptr) {
        TLOG_E("tovix_open_device: no URI given");
        return result_error;
    }
    tovix_forget_cause();
    lirp_device_t *device = lirp_device_create(uri);
    if (device == nullptr) {
        TLOG_E("cannot open %s: %s", uri, tovix_take_cause("the device could not be created").c_str());
        return result_error;
    }
    try {
        auto entry = std::make_unique<handle_entry>(handle_entry{device, 0, uri});
        int handle;
        {
            std::lock_guard<std::mutex> lock(impl_by_handle_mutex);
            // rand gives only values from 0 to RAND_MAX, so a drawn handle is never negative, and
            // -1 means only that every draw hit a taken handle.
            handle = draw_free_handle([](int h) { return impl_by_handle.count(h) != 0; }, rand);
            if (handle >= 0) {
                // From here the map owns the entry; if emplace throws, the unique_ptr still frees
                // it and the catch destroys the device.
                impl_by_handle.emplace(handle, entry.get());
                entry.release();
                return handle;
            }
        }
        TLOG_E("no free device handle");
        lirp_device_destroy(&device);
        return result_error;
    } catch (...) {
        lirp_device_destroy(&device);
        return result_error;
    }
}

extern "C" int tovix_close_device(const int *handle) {
    if (handle == nullptr) {
        TLOG_E("tovix_close_device: no handle given");
        return result_error;
    }
    if (*handle < 0) return result_error;
    handle_entry *entry;
    {
        std::unique_lock<std::mutex> lock(impl_by_handle_mutex);
        auto it = impl_by_handle.find(*handle);
        if (it == impl_by_handle.end()) return result_error;
        entry = it->second;
        // Erasing before waiting stops new lookups from finding the handle, so users can only
        // fall; the wait then lets running requests finish on the device before it is destroyed.
        impl_by_handle.erase(it);
        device_released.wait(lock, [entry] { return entry->users == 0; });
    }
    lirp_device_t *device = entry->device;
    delete entry;
    return lirp_device_destroy(&device) == result_ok ? result_ok : result_error;
}

extern "C" int tovix_libversion(char *version) {
    if (version == nullptr) {
        TLOG_E("tovix_libversion: no buffer given");
        return result_error;
    }
    // Copies six bytes, the terminator included, so the caller's buffer must hold at least six.
    memcpy(version, "1.0.0", 6);
    return result_ok;
}
