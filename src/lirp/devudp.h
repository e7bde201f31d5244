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
};

// Socket with a 3 s receive time-out; the peer is a dotted IPv4 address or a
// host name, resolved here once (IPv4).
int lirp_udp_port_open(const char *host, int port, lirp_udp_device_t *record);
int lirp_udp_port_close(lirp_udp_device_t *record);
// Nothing to discard on a datagram socket; the ring is kept.
int lirp_udp_port_flush(lirp_udp_device_t *record);
// One datagram to the peer.
int lirp_udp_port_write(const uint8_t *data, size_t *size, lirp_udp_device_t *record);
// One datagram from the peer's address within 3 s; others are dropped.
int lirp_read_udp_port(uint8_t *buffer, size_t *size, lirp_udp_device_t *record);
// Exactly *size bytes out of the ring, reading datagrams while it holds fewer.
int read_serial_wrapper(uint8_t *destination, size_t *size, lirp_udp_device_t *record);
