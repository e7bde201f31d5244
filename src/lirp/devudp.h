// The UDP transport: the request protocol carried in datagrams to an IPv4
// address and port, with a receive ring that turns them back into a stream.
#pragma once

#include "lirp/ring.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct lirp_udp_device_t {
    int socket;
    struct sockaddr_in peer; // port in network byte order
    lirp_ring_t *ring;
    int read_wait_msec; // one read waits at most this long
    int64_t receive_limit_msec;
    bool check_crc;
};

// The wait of one read when the URI sets no time limit.
constexpr int lirp_udp_read_wait_msec = 3000;

// Socket with a receive time-out of read_wait_msec that also hears the
// peer's host say the port is unreachable; the peer is a dotted IPv4 address
// or a host name, resolved here once (IPv4).
int lirp_udp_port_open(const char *host, int port, int read_wait_msec, lirp_udp_device_t *record);
int lirp_udp_port_close(lirp_udp_device_t *record);
// Nothing to discard on a datagram socket; the ring is kept.
int lirp_udp_port_flush(lirp_udp_device_t *record);
// Empties the ring and drops every datagram already queued, without waiting.
int lirp_udp_port_discard_input(lirp_udp_device_t *record);
// One datagram to the peer. The peer's port known to be unreachable is
// result_nodevice.
int lirp_udp_port_write(const uint8_t *data, size_t *size, lirp_udp_device_t *record);
// One datagram from the peer's address within the read wait (result_timeout
// after it); others are dropped. The peer's port reported unreachable is
// result_nodevice at once.
int lirp_read_udp_port(uint8_t *buffer, size_t *size, lirp_udp_device_t *record);
// Exactly *size bytes out of the ring, reading datagrams while it holds fewer.
int read_serial_wrapper(uint8_t *destination, size_t *size, lirp_udp_device_t *record);
