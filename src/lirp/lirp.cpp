/*
 * Turns a device URI into a locked device object and routes each request to the transport its
 * scheme names. Create parses the URI into a heap record, allocates the object, makes its lock,
 * finds the transport by scheme, parses the query into options and lets the transport build its
 * own record; each failure logs, notes a cause and frees what was built. Send holds the lock for
 * the whole exchange and finds the transport again by the stored kind. Destroy removes the lock
 * first and the transport second.
 */
#include "lirp/lirp.h"

#include "lirp/device_options.h"
#include "lirp/synchronizer.h"
#include "lirp/transports.h"
#include "lirp/uri.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// "a, b or c" over the table's rows: one field of each, with a suffix.
std::string listed(const char *lirp_transport_t::*field, const char *suffix, const char *last_joiner) {
    std::string text;
    // The table ends at a row whose scheme is null; an empty table gives an empty text.
    for (const lirp_transport_t *row = lirp_transports; row->scheme != nullptr; ++row) {
        // Every row but the first is preceded by a separator: last_joiner before the final row, a
        // comma otherwise, so rows A, B, C with " or " give "A, B or C".
        if (row != lirp_transports) text += (row + 1)->scheme == nullptr ? last_joiner : ", ";
        text += row->*field;
        text += suffix;
    }
    return text;
}

std::string uri_forms() { return listed(&lirp_transport_t::uri_form, "", " or "); }

// What is wrong with a URI that the parser refused.
void note_rejected_uri(const char *uri) {
    while (*uri == ' ' || *uri == '\t')
        ++uri;
    if (*uri == '/') {
        tovix_note_cause("a path is not a device URI: did you mean com:%s?", uri);
        return;
    }
    const char *colon = strchr(uri, ':');
    if (colon == nullptr) {
        tovix_note_cause("not a device URI: write %s", uri_forms().c_str());
        return;
    }
    // Only a colon directly followed by "//" has an authority to inspect; a host with a colon and
    // no slash after it is taken as a bad port, and any other refusal is reported as an over-long
    // part.
    const char *authority = strncmp(colon, "://", 3) == 0 ? colon + 3 : nullptr;
    if (authority != nullptr && *authority == '\0')
        tovix_note_cause("nothing follows \"//\": write %s", uri_forms().c_str());
    else if (authority != nullptr && strchr(authority, '/') == nullptr && strchr(authority, ':') != nullptr)
        tovix_note_cause("bad port \"%s\": write HOST:PORT with a port from 1 to 65535",
                         strchr(authority, ':') + 1);
    else
        tovix_note_cause("a part of the URI is longer than 1023 characters");
}

// Gives the object back after a failed create.
void discard(lirp_device_t *device) {
    // Used only once the lock exists, so the lock is destroyed before the memory is freed.
    lirp_synchronizer_destroy(device->lock);
    free(device);
}

} // namespace

lirp_device_t *lirp_device_create(const char *uri) {
    // The record is five 1 KiB texts: keep it off the caller's stack.
    auto parsed = std::unique_ptr<lirp_uri_t>(new (std::nothrow) lirp_uri_t{});
    // A failed allocation of the URI record is reported like an unparsable URI; the record is
    // freed by its unique_ptr on every return path.
    if (parsed == nullptr || lirp_uri_parse(uri, parsed.get()) != 0) {
        TLOG_E("unknown device URI %s", uri);
        note_rejected_uri(uri);
        return nullptr;
    }
    auto *device = static_cast<lirp_device_t *>(malloc(sizeof(lirp_device_t)));
    if (device == nullptr) {
        TLOG_E("failed to allocate memory for device");
        return nullptr;
    }
    // The lock is made before the scheme is checked, so every later failure goes through discard
    // rather than a bare free.
    device->lock = lirp_syncronizer_create();
    if (device->lock == nullptr) {
        TLOG_E("failed to create synchronizer");
        free(device);
        return nullptr;
    }
    const lirp_transport_t *transport = lirp_transport_of_scheme(parsed->scheme);
    if (transport == nullptr) {
        TLOG_E("unknown device type");
        tovix_note_cause("unknown scheme \"%s:\": the schemes are %s (%s)", parsed->scheme,
                         listed(&lirp_transport_t::scheme, ":", " and ").c_str(), uri_forms().c_str());
        discard(device);
        return nullptr;
    }
    device->kind = transport->kind;
    // A bad parameter has said why; the device is not made.
    lirp_device_options_t options;
    if (lirp_device_options_parse(parsed->query, &options) != result_ok) {
        discard(device);
        return nullptr;
    }
    device->transport = transport->create(*parsed, &options);
    if (device->transport == nullptr) {
        TLOG_E("failed to create %s device", transport->name);
        discard(device);
        return nullptr;
    }
    return device;
}

int lirp_device_send_request(lirp_device_t *device, const char *code, const uint8_t *request,
                             uint8_t request_len, uint8_t *response, uint8_t response_len) {
    if (device == nullptr) return result_nodevice;
    // The lock spans the whole exchange, so two callers on one device never interleave their
    // bytes.
    if (lirp_synchronizer_acquire(device->lock) != 0) {
        TLOG_E("can't acquire device lock");
        return result_nodevice;
    }
    const lirp_transport_t *transport = lirp_transport_of_kind(device->kind);
    int result = transport == nullptr ? result_error
                                      : transport->send_request(device->transport, code, request, request_len,
                                                                response, response_len);
    // A failed release turns even a successful exchange into result_error.
    if (lirp_synchronizer_release(device->lock) != 0) {
        TLOG_E("can't release device lock");
        return result_error;
    }
    return result;
}

int lirp_device_destroy(lirp_device_t **device_ref) {
    lirp_device_t *device = *device_ref;
    if (device == nullptr) return result_nodevice;
    // If the lock cannot be destroyed, the transport and the object are left untouched and
    // *device_ref keeps its value.
    if (lirp_synchronizer_destroy(device->lock) != 0) {
        TLOG_E("can't destroy device lock");
        return result_error;
    }
    // Cleared so that an object kept after a failed transport destroy no longer points at the
    // destroyed lock.
    device->lock = nullptr;
    const lirp_transport_t *transport = lirp_transport_of_kind(device->kind);
    int result = transport == nullptr ? result_error : transport->destroy(&device->transport);
    // A transport that failed but released itself anyway (it cleared its
    // pointer) leaves nothing to keep: the object would otherwise be lost,
    // since its handle is already gone.
    if (result != result_ok && device->transport != nullptr) return result;
    free(device);
    *device_ref = nullptr;
    return result;
}
