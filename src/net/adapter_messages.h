// The network adapter protocol: a 24-byte big-endian header, version 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adapter_protocol {

constexpr uint32_t kVersion = 2;
constexpr uint32_t kOpenDevice = 1;
constexpr uint32_t kCloseDevice = 2;
constexpr uint32_t kDeviceRequest = 3;
constexpr uint32_t kDeviceReply = 253;
constexpr size_t kHeaderSize = 24;
// A device request: header, code, expected response length, payload.
constexpr size_t kRequestPayloadOffset = 32;
// A reply: header, result code, response bytes.
constexpr size_t kReplyPayloadOffset = 28;

inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void put_be32(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A message of total_size bytes starting with the header for type and serial.
inline std::vector<uint8_t> message(uint32_t type, uint32_t serial, size_t total_size = kHeaderSize) {
    std::vector<uint8_t> out(total_size, 0);
    put_be32(&out[0], kVersion);
    put_be32(&out[4], type);
    put_be32(&out[12], serial);
    return out;
}

} // namespace adapter_protocol
