#include "lirp/protocol.h"

#include "lirp/platform-posix.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int sync_attempts = 4;
constexpr size_t sync_bytes = 64;

const char errv_cid[4] = {'e', 'r', 'r', 'v'};
const char errd_cid[4] = {'e', 'r', 'r', 'd'};

// Flushes after a failure; the flush's own nodevice wins over fallback.
int flushed(const lirp_port_t *port, int fallback) {
    return port->flush(port->handle) == result_nodevice ? result_nodevice : fallback;
}

// Writes a whole piece, looping over partial writes.
int write_all(const lirp_port_t *port, const uint8_t *data, size_t size) {
    while (size > 0) {
        size_t n = size;
        int result = port->write(port->handle, data, &n);
        if (result == result_nodevice) return result_nodevice;
        if (result != result_ok) return flushed(port, result_error);
        if (n == 0) return flushed(port, result_timeout);
        data += n;
        size -= n;
    }
    return result_ok;
}

// The bytes never came: resynchronise so the next exchange starts clean.
int give_up(const lirp_port_t *port) {
    TLOG_E("receive: receive finally timed out");
    tovix_note_cause("no answer within %lld ms: is the device switched on, connected and at this address?",
                     static_cast<long long>(port->receive_limit_msec));
    if (lirp_protocol::zerosync(port) != result_ok) {
        TLOG_E("%s", port->zerosync_failed);
        return result_nodevice;
    }
    return result_timeout;
}

} // namespace

uint16_t lirp_crc16_modbus(const uint8_t *data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

int lirp_protocol::receive(const lirp_port_t *port, uint8_t *buffer, size_t count, int64_t started_msec) {
    for (;;) {
        // Each attempt starts over at the beginning of the buffer.
        size_t got = 0;
        while (got < count) {
            size_t n = count - got;
            int result = port->read(port->handle, buffer + got, &n);
            if (result == result_timeout) break; // an idle datagram stream: no flush
            if (result == result_nodevice) return result_nodevice;
            if (result != result_ok) return flushed(port, result_error);
            if (n == 0) {
                if (port->flush(port->handle) == result_nodevice) return result_nodevice;
                break;
            }
            got += n;
        }
        if (got == count) return result_ok;

        TLOG_I("receive: receive timed out, requesting data from buffer one more time");
        const int64_t limit = port->receive_limit_msec;
        int64_t elapsed = lirp_get_monotonic_msec() - started_msec;
        if (elapsed < lirp_min_receive_attempt_msec) {
            TLOG_I("receive: timed out too fast, wait a little");
            // Never past the limit: a short limit is a promise to the caller.
            if (elapsed < limit)
                lirp_msec_sleep(
                    static_cast<unsigned>(std::min(lirp_min_receive_attempt_msec, limit - elapsed)));
        }
        TLOG_I("receive: passed %d msec, needed at least %d msec", static_cast<int>(elapsed),
               static_cast<int>(limit));
        if (elapsed >= limit) return give_up(port);
    }
}

int lirp_protocol::zerosync(const lirp_port_t *port) {
    TLOG_I("zerosync: started");
    static const uint8_t zeros[sync_bytes] = {};
    for (int attempt = 0; attempt < sync_attempts; ++attempt) {
        TLOG_I("zerosync: sending sync zeroes");
        if (write_all(port, zeros, sizeof zeros) != result_ok) {
            TLOG_E("zerosync: command_port_send sync failed");
            continue;
        }
        for (size_t i = 0; i < sync_bytes; ++i) {
            uint8_t byte = 0;
            size_t n = 1;
            int result = port->read(port->handle, &byte, &n);
            if (result != result_ok || n == 0) {
                if (result != result_nodevice && result != result_timeout) port->flush(port->handle);
                TLOG_E("zerosync: command_port_receive can't get uint8_ts");
                break;
            }
            if (byte == 0) {
                TLOG_I("zerosync: got a zero, done");
                TLOG_I("zerosync: completed");
                return result_ok;
            }
        }
    }
    TLOG_E("zerosync: synchronization attempts failed, device is lost");
    return result_nodevice;
}

int lirp_protocol_send_request(const lirp_port_t *port, const char *code, const uint8_t *request,
                               uint8_t request_len, uint8_t *response, uint8_t response_len) {
    // Internal callers always pass buffers; a missing one is logged and the
    // exchange goes on with zeros out and a scratch buffer in, never a null access.
    uint8_t scratch[256] = {};
    if (request_len > 0 && request == nullptr) {
        TLOG_E("can't read from an empty buffer");
        request = scratch;
    }
    if (response_len > 0 && response == nullptr) {
        TLOG_E("can't write to empty buffer");
        response = scratch;
    }

    // The protocol has no request id: an answer is known only by arriving
    // after its request. Anything already there is left over from before.
    int result = port->discard_input(port->handle);
    if (result != result_ok) return result;
    result = write_all(port, reinterpret_cast<const uint8_t *>(code), 4);
    if (result != result_ok) return result;
    if (request_len > 0) {
        result = write_all(port, request, request_len);
        if (result != result_ok) return result;
        uint16_t crc = lirp_crc16_modbus(request, request_len);
        const uint8_t crc_bytes[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
        result = write_all(port, crc_bytes, sizeof crc_bytes);
        if (result != result_ok) return result;
    }

    // Skip the zero lead-in. One receive limit covers the whole wait, so a line
    // that sends zeros for ever cannot hold the exchange (and the device lock).
    uint8_t answer[4];
    const int64_t started = lirp_get_monotonic_msec();
    for (;;) {
        result = lirp_protocol::receive(port, answer, 1, started);
        if (result != result_ok) return result;
        if (answer[0] != 0) break;
        if (lirp_get_monotonic_msec() - started >= port->receive_limit_msec) return give_up(port);
    }
    result = lirp_protocol::receive(port, answer + 1, 3, lirp_get_monotonic_msec());
    if (result != result_ok) return result;

    if (memcmp(answer, errv_cid, 4) == 0) {
        TLOG_W("Response 'errv' received");
        tovix_note_cause("the device rejected the value (errv)");
        port->flush(port->handle);
        return result_value_error;
    }
    if (memcmp(answer, code, 4) != 0) {
        if (memcmp(answer, errd_cid, 4) == 0) {
            TLOG_W("Response 'errd' received");
            tovix_note_cause(
                "the device did not take the request (errd: a damaged request or an unknown code)");
        } else {
            tovix_note_cause(
                "the device answered %02x %02x %02x %02x instead of %.4s: is this the right device?",
                answer[0], answer[1], answer[2], answer[3], code);
        }
        lirp_protocol::zerosync(port);
        port->flush(port->handle);
        return result_error;
    }
    if (response_len == 0) return result_ok;

    // Read into a buffer of our own: the caller's record changes only for a
    // response that is whole and, unless told otherwise, carries its CRC.
    uint8_t payload[256];
    result = lirp_protocol::receive(port, payload, response_len, lirp_get_monotonic_msec());
    if (result != result_ok) return result;
    uint8_t crc_bytes[2];
    result = lirp_protocol::receive(port, crc_bytes, sizeof crc_bytes, lirp_get_monotonic_msec());
    if (result != result_ok) return result;
    const uint16_t expected = lirp_crc16_modbus(payload, response_len);
    const uint16_t received = static_cast<uint16_t>(crc_bytes[0] | crc_bytes[1] << 8);
    if (expected != received) {
        if (port->check_crc) {
            TLOG_E("response CRC mismatch: expected %04x, received %04x", expected, received);
            tovix_note_cause("the answer arrived damaged (its CRC does not match): a disturbed line, or a "
                             "device that computes its CRC differently (then add crc=ignore to the URI)");
            port->flush(port->handle);
            return result_error;
        }
        TLOG_W("response CRC mismatch: expected %04x, received %04x", expected, received);
    }
    memcpy(response, payload, response_len);
    return result_ok;
}
