// The serial transport: the request protocol over a locked, raw serial port.
#include "lirp/platform-posix.h"
#include "lirp/protocol.h"
#include "lirp/transports.h"
#include "tovix.h"

#include <cstdlib>

namespace {

struct lirp_serial_device_t {
    int fd;
};

int port_write(void *handle, const uint8_t *data, size_t *size) {
    return lirp_serial_port_write(static_cast<lirp_serial_device_t *>(handle)->fd, data, size);
}
int port_read(void *handle, uint8_t *buffer, size_t *size) {
    return lirp_read_serial_port(static_cast<lirp_serial_device_t *>(handle)->fd, buffer, size);
}
int port_flush(void *handle) {
    return lirp_serial_port_flush(static_cast<lirp_serial_device_t *>(handle)->fd);
}

} // namespace

void *lirp_device_serial_create(const char *path) {
    auto *device = static_cast<lirp_serial_device_t *>(malloc(sizeof(lirp_serial_device_t)));
    if (device == nullptr) return nullptr;
    if (lirp_serial_port_open(path, &device->fd) != result_ok) {
        free(device);
        return nullptr;
    }
    return device;
}

int lirp_device_serial_send_request(void *transport, const char *code, const uint8_t *request,
                                    uint8_t request_len, uint8_t *response, uint8_t response_len) {
    const lirp_port_t port = {transport, port_write, port_read, port_flush, "receive: zerosync failed."};
    return lirp_protocol_send_request(&port, code, request, request_len, response, response_len);
}

int lirp_device_serial_destroy(void **transport) {
    auto *device = static_cast<lirp_serial_device_t *>(*transport);
    int result = lirp_serial_port_close(device->fd);
    if (result != result_ok) return result;
    free(device);
    *transport = nullptr;
    return result_ok;
}
