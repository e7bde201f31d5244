/*
 * Carries the request protocol over UDP to one IPv4 peer. Create resolves the host, opens a socket
 * with a bounded receive wait and IP_RECVERR, and allocates a ring. Each request builds a
 * lirp_port_t whose callbacks send with sendto and read through read_serial_wrapper, which gathers
 * whole datagrams from the peer's address into the ring and hands the protocol the byte counts it
 * asks for. Port-unreachable reports from the host surface as ECONNREFUSED and become
 * result_nodevice with a noted cause. Destroy closes the socket and frees the ring and the record.
 */
#include "lirp/devudp.h"

#include "lirp/device_options.h"
#include "lirp/platform-posix.h"
#include "lirp/protocol.h"
#include "lirp/transports.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The largest datagram taken in one read; with MSG_TRUNC, recvfrom reports a longer datagram's
// full length, and the read refuses it.
constexpr size_t datagram_max = 10000;
// Datagrams dropped at most before a request: a peer that floods the
// socket cannot hold the request back.
constexpr int discard_max = 1024;

int port_write(void *handle, const uint8_t *data, size_t *size) {
    return lirp_udp_port_write(data, size, static_cast<lirp_udp_device_t *>(handle));
}
int port_read(void *handle, uint8_t *buffer, size_t *size) {
    return read_serial_wrapper(buffer, size, static_cast<lirp_udp_device_t *>(handle));
}
int port_flush(void *handle) { return lirp_udp_port_flush(static_cast<lirp_udp_device_t *>(handle)); }
int port_discard_input(void *handle) {
    return lirp_udp_port_discard_input(static_cast<lirp_udp_device_t *>(handle));
}

// Empties the socket's error queue, where the host's "port unreachable"
// reports wait once recvfrom or sendto has said ECONNREFUSED.
void drop_reported_errors(int socket) {
    uint8_t ignored[64];
    // Stops at the first failure, which under MSG_DONTWAIT includes an empty queue, or after
    // discard_max reports.
    for (int i = 0; i < discard_max; ++i)
        if (recv(socket, ignored, sizeof ignored, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
}

// The peer's host said that nothing listens on the peer's port.
int nothing_listens(const lirp_udp_device_t *record) {
    drop_reported_errors(record->socket);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &record->peer.sin_addr, address, sizeof address);
    TLOG_E("nothing listens on UDP %s:%d: the host reports the port unreachable", address,
           static_cast<int>(ntohs(record->peer.sin_port)));
    tovix_note_cause("nothing listens on UDP %s:%d (the host reports the port unreachable): is the device "
                     "running, and is this its port?",
                     address, static_cast<int>(ntohs(record->peer.sin_port)));
    return result_nodevice;
}

int set_receive_wait(int socket, int64_t msec) {
    // Splits milliseconds into seconds and microseconds: 2500 gives {2, 500000}.
    struct timeval wait = {static_cast<time_t>(msec / 1000), static_cast<suseconds_t>(msec % 1000 * 1000)};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// The host's IPv4 address: a dotted address as it stands, a name resolved
// once, here (the first IPv4 address of the name).
bool resolve_ipv4(const char *host, struct in_addr *address) {
    // inet_pton accepts only the full four-part dotted form.
    if (inet_pton(AF_INET, host, address) == 1) return true;
    // Digits and dots are a mistyped address, never a name ("1.2.3" would
    // otherwise resolve to 1.2.0.3).
    if (strspn(host, "0123456789.") == strlen(host)) {
        TLOG_E("invalid IPv4 address %s", host);
        tovix_note_cause("invalid IPv4 address \"%s\": write four numbers from 0 to 255, as in 192.168.1.20",
                         host);
        return false;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // EAI_SYSTEM means the reason is in errno rather than in the getaddrinfo code.
        const char *why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        TLOG_E("cannot resolve host %s: %s", host, why);
        tovix_note_cause("cannot resolve host \"%s\" (%s): is the name right? An IPv4 address works too",
                         host, why);
        return false;
    }
    *address = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

int lirp_udp_port_open(const char *host, int port, int read_wait_msec, lirp_udp_device_t *record) {
    // SOCK_CLOEXEC keeps the socket from passing to programs this process executes.
    record->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (record->socket < 0) {
        TLOG_E("socket creation failed");
        tovix_note_cause("cannot create a UDP socket: %s", strerror(errno));
        return result_error;
    }
    record->read_wait_msec = read_wait_msec;
    // IP_RECVERR: an unconnected socket hears of "port unreachable" too.
    const int on = 1;
    int set = set_receive_wait(record->socket, read_wait_msec);
    // IP_RECVERR is set only if the receive wait was set; either failure closes the socket and
    // ends the open.
    if (set == 0) set = setsockopt(record->socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (set != 0) {
        TLOG_E("unable to set socket option %i", set);
        tovix_note_cause("cannot set the socket's receive time limit: %s", strerror(errno));
        close(record->socket);
        return result_error;
    }
    record->peer = {};
    record->peer.sin_family = AF_INET;
    // lirp_device_udp_create has already checked the port against 1 to 65535, so the cast to 16
    // bits keeps its value.
    record->peer.sin_port = htons(static_cast<uint16_t>(port));
    if (!resolve_ipv4(host, &record->peer.sin_addr)) {
        close(record->socket);
        return result_error;
    }
    return result_ok;
}

int lirp_udp_port_close(lirp_udp_device_t *record) {
    close(record->socket);
    return result_ok;
}

// There is nothing to flush, because each sendto hands its datagram to the host at once.
int lirp_udp_port_flush(lirp_udp_device_t *) { return result_ok; }

int lirp_udp_port_discard_input(lirp_udp_device_t *record) {
    // Runs before a request: the ring and any datagrams already queued belong to earlier
    // exchanges, so both are dropped without blocking, until the socket is empty or discard_max
    // datagrams are gone.
    lirp_ring::buffer_clear(record->ring);
    uint8_t datagram[datagram_max];
    for (int i = 0; i < discard_max; ++i) {
        if (recv(record->socket, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC) >= 0) continue;
        // An EINTR retry also uses up a turn of discard_max, so the loop stays bounded.
        if (errno == EINTR) continue;
        // An unreachable report now is about datagrams of an earlier exchange.
        if (errno == ECONNREFUSED) {
            drop_reported_errors(record->socket);
            continue;
        }
        break;
    }
    return result_ok;
}

int lirp_udp_port_write(const uint8_t *data, size_t *size, lirp_udp_device_t *record) {
    if (sendto(record->socket, data, *size, 0, reinterpret_cast<const sockaddr *>(&record->peer),
               sizeof record->peer) < 0) {
        int error = errno;
        // sendto can report ECONNREFUSED from an unreachable report that an earlier datagram left
        // pending.
        if (error == ECONNREFUSED) return nothing_listens(record);
        TLOG_E("unable to send data, error %i", error);
        tovix_note_cause("cannot send to the device: %s", strerror(error));
        return result_error;
    }
    return result_ok;
}

int lirp_read_udp_port(uint8_t *buffer, size_t *size, lirp_udp_device_t *record) {
    // One deadline for the whole read: a datagram from a stranger, or an
    // empty one, is dropped and the socket's wait shortened to what is left,
    // so neither can hold the device for ever. The usual case is one
    // blocking recvfrom.
    const int64_t deadline = lirp_get_monotonic_msec() + record->read_wait_msec;
    // Set once the socket's wait has been cut, so the full read_wait_msec is put back before
    // returning.
    bool shortened = false;
    int result;
    for (;;) {
        struct sockaddr_in from = {};
        socklen_t from_size = sizeof from;
        ssize_t n = recvfrom(record->socket, buffer, *size, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                             &from_size);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (error == ECONNREFUSED) {
                result = nothing_listens(record);
                break;
            }
            TLOG_E("unable to read socket, error %i", error);
            // A time-out is the exchange's to judge; anything else ends it.
            if (error != EAGAIN) tovix_note_cause("cannot receive from the device: %s", strerror(error));
            // EAGAIN is what SO_RCVTIMEO gives when the wait runs out with nothing received.
            result = error == EAGAIN ? result_timeout : result_error;
            break;
        }
        if (static_cast<size_t>(n) > *size) {
            TLOG_E("too many data received from socket");
            tovix_note_cause("a datagram of %zd bytes came, more than %zu: is this the device's address?", n,
                             *size);
            result = result_error;
            break;
        }
        // Empty datagrams and datagrams from any other address are skipped; only the address is
        // compared, not the port.
        if (n > 0 && from.sin_addr.s_addr == record->peer.sin_addr.s_addr) {
            *size = static_cast<size_t>(n);
            result = result_ok;
            break;
        }
        // For example, with read_wait_msec at 500 and a stray datagram after 300 ms, 200 ms are
        // left, so the next recvfrom waits 200 ms.
        const int64_t left = deadline - lirp_get_monotonic_msec();
        if (left <= 0) {
            TLOG_E("unable to read socket, error %i", EAGAIN);
            result = result_timeout;
            break;
        }
        // Failing, the next read waits its full time, or later reads their shortened one.
        if (set_receive_wait(record->socket, left) != 0) TLOG_W("unable to set socket option %i", -1);
        shortened = true;
    }
    if (shortened && set_receive_wait(record->socket, record->read_wait_msec) != 0)
        TLOG_W("unable to set socket option %i", -1);
    return result;
}

int read_serial_wrapper(uint8_t *destination, size_t *size, lirp_udp_device_t *record) {
    // Reads datagrams until the ring holds the bytes asked for, then pops exactly those. A 20-byte
    // datagram read 4 bytes at a time comes from the socket once and is served from the ring on
    // the four later calls.
    while (lirp_ring::buffer_size(record->ring) < *size) {
        uint8_t datagram[datagram_max];
        size_t n = sizeof datagram;
        // A time-out or failure returns at once and leaves the bytes already in the ring for the
        // next read, unless discard_input clears them first.
        int result = lirp_read_udp_port(datagram, &n, record);
        if (result != result_ok) return result;
        // Cannot overflow: the ring holds under one read's worth (255 bytes)
        // when a datagram of at most 10000 is added.
        lirp_ring::buffer_push(record->ring, datagram, n);
    }
    lirp_ring::buffer_pop(record->ring, destination, size);
    return result_ok;
}

void *lirp_device_udp_create(const char *host, int port, const lirp_device_options_t *options) {
    // Port 0 is taken to mean that no port was written, so it gets its own cause.
    if (port <= 0 || port > 65535) {
        TLOG_E("invalid port %i", port);
        if (port == 0)
            tovix_note_cause("no port given: write udp://HOST:PORT with a port from 1 to 65535");
        else
            tovix_note_cause("port %d is out of range: write udp://HOST:PORT with a port from 1 to 65535",
                             port);
        return nullptr;
    }
    // host must not be null; an empty host is refused before any socket is opened.
    if (*host == '\0') {
        TLOG_E("no host given");
        tovix_note_cause("no host given: write udp://HOST:PORT");
        return nullptr;
    }
    auto *record = static_cast<lirp_udp_device_t *>(malloc(sizeof(lirp_udp_device_t)));
    if (record == nullptr) return nullptr;
    const int timeout = options->timeout_msec;
    // A URI timeout caps each read at lirp_udp_read_wait_msec or less, and it also bounds the
    // whole receive, as on the serial transport.
    const int read_wait = timeout > 0 ? std::min(timeout, lirp_udp_read_wait_msec) : lirp_udp_read_wait_msec;
    if (lirp_udp_port_open(host, port, read_wait, record) != result_ok) {
        free(record);
        return nullptr;
    }
    record->receive_limit_msec = timeout > 0 ? timeout : lirp_default_receive_limit_msec;
    record->check_crc = options->crc == lirp_crc_check;
    // The ring is allocated after the port opens, so a failure here must close the socket too.
    record->ring = static_cast<lirp_ring_t *>(malloc(sizeof(lirp_ring_t)));
    if (record->ring == nullptr) {
        lirp_udp_port_close(record);
        free(record);
        return nullptr;
    }
    lirp_ring::buffer_init(record->ring);
    return record;
}

int lirp_device_udp_send_request(void *transport, const char *code, const uint8_t *request,
                                 uint8_t request_len, uint8_t *response, uint8_t response_len) {
    const auto *record = static_cast<const lirp_udp_device_t *>(transport);
    // The record is the callbacks' handle; the protocol drives the exchange through them, with the
    // record's receive limit and CRC setting.
    const lirp_port_t port = {transport,
                              port_write,
                              port_read,
                              port_flush,
                              port_discard_input,
                              "receive: zerosync failed, nevermind",
                              record->receive_limit_msec,
                              record->check_crc};
    return lirp_protocol_send_request(&port, code, request, request_len, response, response_len);
}

int lirp_device_udp_destroy(void **transport) {
    auto *record = static_cast<lirp_udp_device_t *>(*transport);
    lirp_udp_port_close(record);
    // The ring is freed along with the record, so the record must have come from
    // lirp_device_udp_create.
    free(record->ring);
    free(record);
    *transport = nullptr;
    return result_ok;
}
