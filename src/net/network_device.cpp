// Devices behind a network adapter, addressed by serial number, reached over
// the secure link. One link connection per open device.
#include "lirp/device_options.h"
#include "lirp/transports.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "net/adapter_link.h"
#include "net/adapter_messages.h"
#include "net/serial_number.h"
#include "tovix.h"

#include <veska/veska.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace adapter_messages;

namespace {

// The printf attribute lets the compiler check each call's arguments against its format.
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    // Text beyond 127 characters is cut off by vsnprintf, which always ends the buffer with a
    // terminating zero.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string serial_mismatch(const std::vector<uint8_t> &reply, uint32_t serial) {
    header_t header{};
    if (!decode_header(reply, &header)) return format("%zu bytes long, shorter than a header", reply.size());
    // Gives an empty text when the serial matches; otherwise, for example, "for serial 1A2B, not
    // 3C4D".
    return header.serial == serial ? std::string() : format("for serial %X, not %X", header.serial, serial);
}

// The answer to an open: exactly 28 bytes (the header and the result) for
// this serial number, and not a device reply.
reply_matcher_t open_reply(uint32_t serial) {
    // The checks run in order: serial, then a total of exactly 28 bytes, then any type except 253.
    // A 28-byte device reply for the same serial is therefore rejected only by the type check.
    return [serial](const std::vector<uint8_t> &reply) {
        std::string why = serial_mismatch(reply, serial);
        if (!why.empty()) return why;
        reply_t decoded{};
        if (reply.size() != device_reply_size(0) || !decode_reply(reply, &decoded))
            return format("open reply is %zu bytes long, %zu expected", reply.size(), device_reply_size(0));
        if (decoded.type == device_reply_type) return std::string("a device reply, not an open reply");
        return std::string();
    };
}

// The answer to a device request: type 253, this serial number, and exactly
// the header, the result and the expected response.
reply_matcher_t device_reply(uint32_t serial, uint8_t response_len) {
    return [serial, response_len](const std::vector<uint8_t> &reply) {
        std::string why = serial_mismatch(reply, serial);
        if (!why.empty()) return why;
        header_t header{};
        // The return value can be ignored because serial_mismatch has already shown the reply is
        // at least a header long.
        decode_header(reply, &header);
        if (header.type != device_reply_type)
            return format("type %u, %u expected", header.type, device_reply_type);
        // For example, a response_len of 4 requires a reply of exactly 32 bytes: the 24-byte
        // header, the 4-byte result and the 4 response bytes.
        const size_t expected = device_reply_size(response_len);
        if (reply.size() != expected)
            return format("reply from device with serial %X is %zu bytes long, %zu expected", serial,
                          reply.size(), expected);
        return std::string();
    };
}

// The host must not be null; an empty host means the adapter is found by discovery.
std::string adapter_name(const char *host) {
    return *host == '\0' ? std::string("the adapter found by discovery")
                         : "the adapter at " + std::string(host);
}

// timeout=MS when given, else the standard reply limit.
static_assert(static_cast<int32_t>(veska::link_choice::any) == lirp_link_any &&
                  static_cast<int32_t>(veska::link_choice::v1) == lirp_link_v1 &&
                  static_cast<int32_t>(veska::link_choice::v2) == lirp_link_v2,
              "link=WORD stores the link choice");

std::chrono::milliseconds reply_limit_for(int timeout_msec) {
    // A zero or negative timeout gives the standard 30 s limit; for example, 500 gives 500 ms.
    return timeout_msec > 0 ? std::chrono::milliseconds(timeout_msec)
                            : std::chrono::milliseconds(reply_limit);
}

// The answer to a close is not examined.
std::string any_reply(const std::vector<uint8_t> &) { return std::string(); }

// Only these codes are passed back to the caller; send_request turns any other code into
// result_error.
bool is_result_code(int32_t result) {
    return result == result_ok || result == result_error || result == result_value_error ||
           result == result_nodevice || result == result_timeout;
}

} // namespace

struct lirp_device_zemra_t {
    std::shared_ptr<ConnectionDuctTape> connection;
    uint32_t serial;
    std::string where;               // "the adapter at HOST", for the failure lines
    std::chrono::milliseconds limit; // of each reply, and of opening the link

    // Opens the device at the adapter; throws when it cannot. A timeout of
    // 0 keeps the link's own limits and the standard reply limit.
    lirp_device_zemra_t(const char *host, uint32_t serial_number, const lirp_device_options_t &options)
        : serial(serial_number), where(adapter_name(host)), limit(reply_limit_for(options.timeout_msec)) {
        // A connect limit of 0 leaves the link's own limits in place. The link option is cast
        // straight to link_choice, which the static_assert above keeps in step with the lirp_link
        // values.
        connection = VeskaWrapperSingleton::instance().connect(
            host, options.timeout_msec > 0 ? limit : std::chrono::milliseconds(0),
            static_cast<veska::link_choice>(options.link));
        std::vector<uint8_t> open = encode_open(serial);
        TLOG_D_MEM(open.data(), open.size(), "requesting server to open device with serial %X... ", serial);
        std::vector<uint8_t> reply =
            connection->send_request_and_wait_response(open, open_reply(serial), limit);
        bool opened = false;
        // The return value can be ignored because the matcher admitted only a 28-byte reply;
        // opened starts false, so any doubt counts as not opened.
        decode_open_reply(reply, &opened);
        if (!opened) {
            TLOG_E("server failed to open device with serial %X!", serial);
            tovix_note_cause("%s has no device with serial number %X, or cannot open it: is it among the "
                             "adapter's --device list?",
                             where.c_str(), serial);
            throw DeviceLost();
        }
        TLOG_D_MEM(reply.data(), reply.size(), "server has successfully opened device with serial %X!",
                   serial);
    }

    int send_request(const char *code, const uint8_t *request, uint8_t request_len, uint8_t *response,
                     uint8_t response_len) {
        std::vector<uint8_t> message =
            encode_device_request(serial, code, request, request_len, response_len);
        TLOG_D_MEM(message.data(), message.size(), "executing request to device with serial %X... ", serial);
        // Only a reply of the right type, serial and length reaches here.
        std::vector<uint8_t> reply =
            connection->send_request_and_wait_response(message, device_reply(serial, response_len), limit);
        reply_t decoded{};
        // This decode cannot fail, because the matcher required exactly 28 + response_len bytes;
        // the response pointer therefore covers response_len bytes.
        decode_reply(reply, &decoded);
        const int32_t result = decoded.result;
        if (!is_result_code(result)) {
            // A positive code must never pass a caller's "< 0" check as success.
            TLOG_E("device with serial %X answered with unknown result code %d", serial,
                   static_cast<int>(result));
            tovix_note_cause("%s answered with the unknown result code %d", where.c_str(),
                             static_cast<int>(result));
            return result_error;
        }
        // The response is copied before the result is examined, so the caller's buffer is filled
        // even for an error result; it must hold response_len bytes.
        if (response_len > 0) memcpy(response, decoded.response, response_len);
        if (result != 0) {
            TLOG_E("failed to execute request to device with serial %X... ", serial);
            note_device_result(result);
            // This is thrown after the cause has been noted; the exported wrapper catches it and
            // returns result_nodevice.
            if (result == result_nodevice) throw DeviceLost();
            return result;
        }
        TLOG_D_MEM(message.data(), message.size(),
                   "request to device with serial %X has been successfully executed!", serial);
        return result_ok;
    }

    // The adapter's answer for the device, in words.
    void note_device_result(int32_t result) const {
        switch (result) {
        case result_value_error:
            tovix_note_cause("the device rejected the value (errv, through %s)", where.c_str());
            break;
        case result_nodevice:
            tovix_note_cause(
                "%s cannot reach the device with serial number %X: is it connected to the adapter?",
                where.c_str(), serial);
            break;
        case result_timeout:
            tovix_note_cause("the device behind %s did not answer in time", where.c_str());
            break;
        // Catches any remaining known code that has no wording of its own.
        default:
            tovix_note_cause("%s reports that the request failed on the device", where.c_str());
        }
    }

    // Tells the adapter to close the device, then ends the link connection.
    void close() {
        // Whatever answer arrives to the close is accepted. If sending or waiting throws,
        // disconnect is skipped, but destroy's unique_ptr still frees the struct and with it the
        // connection reference.
        connection->send_request_and_wait_response(encode_close(serial), any_reply, limit);
        connection->disconnect();
    }
};

namespace {

// Notes why, unless the thrower did, and gives the result.
int result_of_current_exception(const std::string &where, std::chrono::milliseconds limit) {
    // Must be called from a catch handler, because it rethrows the exception being handled to find
    // its kind.
    try {
        throw;
    } catch (const DeviceLost &) {
        tovix_note_cause("%s cannot reach the device", where.c_str());
        return result_nodevice;
    } catch (const ReplyTimeout &) {
        tovix_note_cause("%s did not reply within %lld ms: is it overloaded, or is its device silent?",
                         where.c_str(), static_cast<long long>(limit.count()));
        return result_timeout;
    } catch (const ConnectionLost &) {
        tovix_note_cause("the link to %s has ended (the adapter stopped, or the network failed): open the "
                         "device again",
                         where.c_str());
        return result_error;
    } catch (const std::exception &e) {
        tovix_note_cause("%s", e.what());
        return result_error;
    } catch (...) {
        return result_error;
    }
}

} // namespace

void *lirp_device_zemra_create(const char *host, const char *path, const lirp_device_options_t *options) {
    try {
        uint32_t serial;
        if (!parse_serial_number(path, &serial)) {
            TLOG_E("invalid serial number \"%s\": expected 1 to 8 hexadecimal digits", path);
            tovix_note_cause(
                "invalid serial number \"%s\": write ze-mra://HOST/SERIAL with 1 to 8 hexadecimal "
                "digits",
                path);
            return nullptr;
        }
        // options must not be null; it is dereferenced here and again in the handler below.
        return new lirp_device_zemra_t(host, serial, *options);
    } catch (...) {
        // The result code is discarded: only the noted cause matters, and the caller gets null.
        result_of_current_exception(adapter_name(host), reply_limit_for(options->timeout_msec));
        return nullptr;
    }
}

int lirp_device_zemra_send_request(void *transport, const char *code, const uint8_t *request,
                                   uint8_t request_len, uint8_t *response, uint8_t response_len) {
    // transport must be a pointer returned by lirp_device_zemra_create; it is not checked for
    // null.
    auto *device = static_cast<lirp_device_zemra_t *>(transport);
    try {
        return device->send_request(code, request, request_len, response, response_len);
    } catch (...) {
        return result_of_current_exception(device->where, device->limit);
    }
}

int lirp_device_zemra_destroy(void **transport) {
    // Ownership is taken first, so the device is freed whether close succeeds or throws; clearing
    // the caller's pointer makes a second destroy return result_ok.
    std::unique_ptr<lirp_device_zemra_t> device(static_cast<lirp_device_zemra_t *>(*transport));
    *transport = nullptr;
    if (device == nullptr) return result_ok;
    try {
        device->close();
        return result_ok;
    } catch (...) {
        return result_of_current_exception(device->where, device->limit);
    }
}
