// The serial transport: the request protocol over a locked, raw serial port.
#include "lirp/device_options.h"
#include "lirp/platform-posix.h"
#include "lirp/protocol.h"
#include "lirp/transports.h"
#include "tovix.h"

#include <algorithm>
#include <cstdlib>

namespace {

// One open serial port: its descriptor, the wait of a single read, the limit of a whole receive,
// and whether CRCs are checked.
struct lirp_serial_device_t {
    int fd;
    int read_wait_msec;
    int64_t receive_limit_msec;
    bool check_crc;
};

lirp_serial_device_t *device_of(void *handle) { return static_cast<lirp_serial_device_t *>(handle); }

int port_write(void *handle, const uint8_t *data, size_t *size) {
    return lirp_serial_port_write(device_of(handle)->fd, data, size);
}
int port_read(void *handle, uint8_t *buffer, size_t *size) {
    return lirp_read_serial_port_within(device_of(handle)->fd, buffer, size,
                                        device_of(handle)->read_wait_msec);
}
int port_flush(void *handle) { return lirp_serial_port_flush(device_of(handle)->fd); }
int port_discard_input(void *handle) { return lirp_serial_port_discard_input(device_of(handle)->fd); }

} // namespace

void *lirp_device_serial_create(const char *path, const lirp_device_options_t *options) {
    auto *device = static_cast<lirp_serial_device_t *>(malloc(sizeof(lirp_serial_device_t)));
    if (device == nullptr) return nullptr;
    // If the port cannot be opened, the record is freed and null is returned.
    if (lirp_serial_port_open(path, &device->fd) != result_ok) {
        free(device);
        return nullptr;
    }
    const int timeout = options->timeout_msec;
    // A URI timeout caps each read at the smaller of itself and lirp_serial_read_wait_msec, and it
    // also bounds the whole receive; without a timeout, the receive limit falls back to
    // lirp_default_receive_limit_msec.
    device->read_wait_msec =
        timeout > 0 ? std::min(timeout, lirp_serial_read_wait_msec) : lirp_serial_read_wait_msec;
    device->receive_limit_msec = timeout > 0 ? timeout : lirp_default_receive_limit_msec;
    device->check_crc = options->crc == lirp_crc_check;
    return device;
}

int lirp_device_serial_send_request(void *transport, const char *code, const uint8_t *request,
                                    uint8_t request_len, uint8_t *response, uint8_t response_len) {
    const lirp_serial_device_t *device = device_of(transport);
    // The port passes the device itself as the callbacks' handle, so each callback reaches fd and
    // read_wait_msec through device_of.
    const lirp_port_t port = {transport,
                              port_write,
                              port_read,
                              port_flush,
                              port_discard_input,
                              "receive: zerosync failed.",
                              device->receive_limit_msec,
                              device->check_crc};
    return lirp_protocol_send_request(&port, code, request, request_len, response, response_len);
}

int lirp_device_serial_destroy(void **transport) {
    auto *device = device_of(*transport);
    int result = lirp_serial_port_close(device->fd);
    // A failed close keeps the record, leaves *transport set and returns the port's result.
    if (result != result_ok) return result;
    free(device);
    *transport = nullptr;
    return result_ok;
}
