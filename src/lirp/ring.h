// The UDP transport's receive ring: datagrams go in, the protocol takes
// exact byte counts out. 16-bit indices that wrap, starting at 32768.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t lirp_ring_capacity = 65536;

struct lirp_ring_t {
    uint8_t data[lirp_ring_capacity];
    uint16_t read_index;
    uint16_t write_index;
};

namespace lirp_ring {

// Zeroes the data and sets both indices to 32768.
void buffer_init(lirp_ring_t *ring);
// Sets both indices to 32768, leaving the data.
void buffer_clear(lirp_ring_t *ring);
// Bytes held: (write - read) modulo 65536.
size_t buffer_size(const lirp_ring_t *ring);
// result_ok, or result_error (nothing copied) when the bytes do not fit.
int buffer_push(lirp_ring_t *ring, const uint8_t *bytes, size_t n);
// Takes up to *n bytes (*n lowered to what was held).
void buffer_pop(lirp_ring_t *ring, uint8_t *destination, size_t *n);

} // namespace lirp_ring
