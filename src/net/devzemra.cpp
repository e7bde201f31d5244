// Devices behind a network adapter, addressed by serial number, reached over
// the secure link. One link connection per open device.
#include "lirp/transports.h"
#include "logging/log.h"
#include "net/adapter_messages.h"
#include "net/common.h"
#include "net/serial_number.h"
#include "tovix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

using namespace adapter_protocol;

// Holds the device's one link connection and its serial number; each open device has its own
// connection, which the adapter's replies arrive on.
struct lirp_device_zemra_t {
    std::shared_ptr<ConnectionDuctTape> connection;
    uint32_t serial;

    // Opens the device at the adapter; throws when it cannot.
    lirp_device_zemra_t(const char *host, uint32_t serial_number) : serial(serial_number) {
        // Any failure to connect is thrown out of the constructor, which lirp_device_zemra_create
        // turns into a null result.
        connection = VeskaWrapperSingleton::instance().connect(host);
        std::vector<uint8_t> open = adapter_protocol::message(kOpenDevice, serial);
        TLOG_D_MEM(open.data(), open.size(), "requesting server to open device with serial %X... ", serial);
        std::vector<uint8_t> reply = connection->send_request_and_wait_response(open);
        if (reply.size() < kReplyPayloadOffset) throw std::runtime_error("short open reply");
        // Byte 27 is read as the open verdict: zero means the adapter could not open the device,
        // which is reported as DeviceLost rather than as a plain failure.
        if (reply[27] == 0) {
            TLOG_E("server failed to open device with serial %X!", serial);
            throw DeviceLost();
        }
        TLOG_D_MEM(reply.data(), reply.size(), "server has successfully opened device with serial %X!", serial);
    }

    int send_request(const char *code, const uint8_t *request, uint8_t request_len, uint8_t *response,
                     uint8_t response_len) {
        std::vector<uint8_t> message =
            adapter_protocol::message(kDeviceRequest, serial, kRequestPayloadOffset + size_t(request_len));
        memcpy(&message[24], code, 4);
        put_be32(&message[28], response_len);
        if (request_len > 0) memcpy(&message[kRequestPayloadOffset], request, request_len);
        TLOG_D_MEM(message.data(), message.size(), "executing request to device with serial %X... ", serial);
        std::vector<uint8_t> reply = connection->send_request_and_wait_response(message);
        // A reply is accepted only when it is at least 8 bytes long and carries kDeviceReply in
        // its type field at offset 4; anything else gives result_error without throwing.
        if (reply.size() < 8 || get_be32(&reply[4]) != kDeviceReply) {
            TLOG_E("failed to execute request to device with serial %X... ", serial);
            return result_error;
        }
        // The reply has no length field: one without the whole response is
        // malformed, and nothing past its end is read.
        if (reply.size() < kReplyPayloadOffset + response_len) {
            TLOG_E("reply from device with serial %X is %zu bytes long, %zu expected", serial, reply.size(),
                   kReplyPayloadOffset + response_len);
            return result_error;
        }
        // The result code is the big-endian field at offset 24, read only after the length check
        // above has shown the reply holds the whole response.
        int32_t result = static_cast<int32_t>(get_be32(&reply[24]));
        // The response bytes are copied before the result is examined, so the caller's buffer is
        // filled even when the result is an error.
        if (response_len > 0) memcpy(response, &reply[kReplyPayloadOffset], response_len);
        if (result != 0) {
            TLOG_E("failed to execute request to device with serial %X... ", serial);
            // A missing device is thrown rather than returned, so that the exported wrapper maps
            // it through result_of_current_exception to result_nodevice.
            if (result == result_nodevice) throw DeviceLost();
            return result;
        }
        TLOG_D_MEM(message.data(), message.size(), "request to device with serial %X has been successfully executed!",
                   serial);
        return result_ok;
    }

    // Tells the adapter to close the device, then ends the link connection.
    void close() {
        connection->send_request_and_wait_response(adapter_protocol::message(kCloseDevice, serial));
        connection->disconnect();
    }
};

namespace {

// Rethrows the exception being handled, so it must be called only inside a catch handler; with no
// active exception, the bare throw ends the program. It maps DeviceLost to result_nodevice,
// ReplyTimeout to result_timeout and everything else to result_error.
int result_of_current_exception() {
    try {
        throw;
    } catch (const DeviceLost &) {
        return result_nodevice;
    } catch (const ReplyTimeout &) {
        return result_timeout;
    } catch (...) {
        return result_error;
    }
}

} // namespace

void *lirp_device_zemra_create(const char *host, const char *path) {
    try {
        uint32_t serial;
        if (!parse_serial_number(path, &serial)) {
            TLOG_E("invalid serial number \"%s\": expected 1 to 8 hexadecimal digits", path);
            return nullptr;
        }
        // Exceptions from opening the device are caught below, so the caller only ever gets a
        // device or null.
        return new lirp_device_zemra_t(host, serial);
    } catch (...) {
        return nullptr;
    }
}

int lirp_device_zemra_send_request(void *transport, const char *code, const uint8_t *request, uint8_t request_len,
                                   uint8_t *response, uint8_t response_len) {
    try {
        return static_cast<lirp_device_zemra_t *>(transport)->send_request(code, request, request_len, response,
                                                                            response_len);
    } catch (...) {
        return result_of_current_exception();
    }
}

int lirp_device_zemra_destroy(void **transport) {
    // Ownership is taken before close runs, so the device is freed even when close throws, and the
    // caller's pointer is cleared so that a second destroy sees null and returns result_ok.
    std::unique_ptr<lirp_device_zemra_t> device(static_cast<lirp_device_zemra_t *>(*transport));
    *transport = nullptr;
    if (device == nullptr) return result_ok;
    try {
        device->close();
        return result_ok;
    } catch (...) {
        return result_of_current_exception();
    }
}
