// The device request protocol: a 4-byte command code, an optional payload
// with its CRC, and an answer read from a byte stream with zero lead-in and
// zero-byte resynchronisation. One implementation serves every stream
// transport; a transport supplies its port operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct lirp_port_t {
    void *handle; // the transport's own record
    // Each returns a result code; *size is the count wanted or offered on
    // entry and the count transferred on return. A read may return result_ok with 0 bytes (an idle
    // serial line) or result_timeout (an idle datagram stream).
    int (*write)(void *handle, const uint8_t *data, size_t *size);
    int (*read)(void *handle, uint8_t *buffer, size_t *size);
    int (*flush)(void *handle);
    // Drops whatever the device sent since the last exchange, without waiting.
    int (*discard_input)(void *handle);
    const char *zerosync_failed; // logged when resynchronisation after the receive limit fails
    int64_t receive_limit_msec;  // one receive gives up after this long
    bool check_crc;              // a response whose CRC does not match is an error
};

// The receive limit when the URI sets none.
constexpr int64_t lirp_default_receive_limit_msec = 10000;
// A receive attempt that ends sooner than this (an idle line that returned at
// once) pauses until this long has passed before the next one.
constexpr int64_t lirp_min_receive_attempt_msec = 200;

// CRC-16/MODBUS: reflected 0xA001, initial 0xFFFF, no final XOR.
uint16_t lirp_crc16_modbus(const uint8_t *data, size_t size);

// One whole exchange; returns a result code.
int lirp_protocol_send_request(const lirp_port_t *port, const char *code, const uint8_t *request,
                               uint8_t request_len, uint8_t *response, uint8_t response_len);

namespace lirp_protocol {

// Reads exactly count bytes, giving up the port's receive limit after
// started_msec (monotonic).
int receive(const lirp_port_t *port, uint8_t *buffer, size_t count, int64_t started_msec);
// Sends zero bytes until the device answers with a zero: result_ok when
// synchronised, result_nodevice when not.
int zerosync(const lirp_port_t *port);

} // namespace lirp_protocol
