/*
 * Keeps a byte stream in a circular buffer whose 16-bit read and write indexes wrap by themselves,
 * so the held size is their difference and no modulo is needed. Push refuses what would not fit
 * and copies nothing then; pop hands out at most what is held.
 */
#include "lirp/ring.h"

#include "tovix.h"

#include <cstring>

namespace {

constexpr uint16_t start_index = 32768;

} // namespace

namespace lirp_ring {

void buffer_init(lirp_ring_t *ring) {
    memset(ring->data, 0, sizeof ring->data);
    buffer_clear(ring);
}

void buffer_clear(lirp_ring_t *ring) { ring->read_index = ring->write_index = start_index; }

size_t buffer_size(const lirp_ring_t *ring) {
    // The cast takes the difference modulo 65536: write 5 and read 65530 give 11.
    return static_cast<uint16_t>(ring->write_index - ring->read_index);
}

int buffer_push(lirp_ring_t *ring, const uint8_t *bytes, size_t n) {
    // At most 65535 bytes are held: a full 65536 would read as empty.
    if (n > lirp_ring_capacity - 1 - buffer_size(ring)) return result_error;
    // Example: write_index 65530 and n 10 copy 6 bytes up to the end and the other 4 to the start.
    const size_t first =
        n < lirp_ring_capacity - ring->write_index ? n : lirp_ring_capacity - ring->write_index;
    memcpy(ring->data + ring->write_index, bytes, first);
    memcpy(ring->data, bytes + first, n - first);
    ring->write_index = static_cast<uint16_t>(ring->write_index + n);
    return result_ok;
}

void buffer_pop(lirp_ring_t *ring, uint8_t *destination, size_t *n) {
    // A request for more than is held is cut to what is held; *n reports the count popped.
    if (*n > buffer_size(ring)) *n = buffer_size(ring);
    const size_t first =
        *n < lirp_ring_capacity - ring->read_index ? *n : lirp_ring_capacity - ring->read_index;
    memcpy(destination, ring->data + ring->read_index, first);
    memcpy(destination + first, ring->data, *n - first);
    ring->read_index = static_cast<uint16_t>(ring->read_index + *n);
}

} // namespace lirp_ring
