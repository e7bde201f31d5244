// The messages between a client and a network adapter: the one place that
// knows their layout. All integers are big-endian. Every message starts with
// a 24-byte header (version, type, reserved, serial number, 8 reserved
// bytes); open and close are the header alone, a device request adds the
// command code, the expected response length and the payload, a device
// reply adds the result code and the response bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace adapter_messages {

constexpr uint32_t protocol_version = 2;

constexpr uint32_t open_device_type = 1;
constexpr uint32_t close_device_type = 2;
constexpr uint32_t device_request_type = 3;
constexpr uint32_t device_reply_type = 253;

// Field offsets; the reserved bytes (8 to 11, 16 to 23) are sent as zero.
constexpr size_t version_offset = 0;
constexpr size_t type_offset = 4;
constexpr size_t serial_offset = 12;
constexpr size_t header_size = 24;
// A device request after the header.
constexpr size_t code_offset = 24;
constexpr size_t response_length_offset = 28;
constexpr size_t request_payload_offset = 32;
// A reply (to an open or a device request) after the header.
constexpr size_t result_offset = 24;
constexpr size_t response_offset = 28;
// The open reply's verdict: the lowest byte of its result field.
constexpr size_t opened_flag_offset = result_offset + 3;

inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void put_be32(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

constexpr size_t device_request_size(size_t payload_size) { return request_payload_offset + payload_size; }
constexpr size_t device_reply_size(size_t response_size) { return response_offset + response_size; }

struct header_t {
    uint32_t version;
    uint32_t type;
    uint32_t serial;
};

// A message of total_size zero bytes that starts with the header.
inline std::vector<uint8_t> encode_header(uint32_t type, uint32_t serial, size_t total_size = header_size) {
    std::vector<uint8_t> out(total_size, 0);
    put_be32(&out[version_offset], protocol_version);
    put_be32(&out[type_offset], type);
    put_be32(&out[serial_offset], serial);
    return out;
}

// False when the message is shorter than a header.
inline bool decode_header(const std::vector<uint8_t> &message, header_t *header) {
    if (message.size() < header_size) return false;
    header->version = get_be32(&message[version_offset]);
    header->type = get_be32(&message[type_offset]);
    header->serial = get_be32(&message[serial_offset]);
    return true;
}

// The version field alone, for a message of at least 4 bytes.
inline uint32_t decode_version(const std::vector<uint8_t> &message) {
    return get_be32(&message[version_offset]);
}

inline std::vector<uint8_t> encode_open(uint32_t serial) { return encode_header(open_device_type, serial); }
inline std::vector<uint8_t> encode_close(uint32_t serial) { return encode_header(close_device_type, serial); }

struct device_request_t {
    uint32_t serial;
    char code[4];
    uint32_t response_length;
    const uint8_t *payload; // into the decoded message
    size_t payload_size;
};

inline std::vector<uint8_t> encode_device_request(uint32_t serial, const char code[4], const uint8_t *payload,
                                                  size_t payload_size, uint32_t response_length) {
    std::vector<uint8_t> out = encode_header(device_request_type, serial, device_request_size(payload_size));
    memcpy(&out[code_offset], code, 4);
    put_be32(&out[response_length_offset], response_length);
    if (payload_size > 0) memcpy(&out[request_payload_offset], payload, payload_size);
    return out;
}

// False when the message is shorter than a device request without payload;
// the type is not examined.
inline bool decode_device_request(const std::vector<uint8_t> &message, device_request_t *request) {
    if (message.size() < request_payload_offset) return false;
    request->serial = get_be32(&message[serial_offset]);
    memcpy(request->code, &message[code_offset], 4);
    request->response_length = get_be32(&message[response_length_offset]);
    request->payload = message.data() + request_payload_offset;
    request->payload_size = message.size() - request_payload_offset;
    return true;
}

// A reply: the header of the given type, the result code, the response.
inline std::vector<uint8_t> encode_reply(uint32_t type, uint32_t serial, int32_t result,
                                         const uint8_t *response, size_t response_size) {
    std::vector<uint8_t> out = encode_header(type, serial, device_reply_size(response_size));
    put_be32(&out[result_offset], static_cast<uint32_t>(result));
    if (response_size > 0) memcpy(&out[response_offset], response, response_size);
    return out;
}

inline std::vector<uint8_t> encode_device_reply(uint32_t serial, int32_t result,
                                                const std::vector<uint8_t> &response) {
    return encode_reply(device_reply_type, serial, result, response.data(), response.size());
}

// The answer to an open: an open-type header whose result is 1 or 0.
inline std::vector<uint8_t> encode_open_reply(uint32_t serial, bool opened) {
    return encode_reply(open_device_type, serial, opened ? 1 : 0, nullptr, 0);
}

// False when the reply is too short to hold a result; only the lowest byte
// of the result says whether the device is open.
inline bool decode_open_reply(const std::vector<uint8_t> &reply, bool *opened) {
    if (reply.size() < response_offset) return false;
    *opened = reply[opened_flag_offset] != 0;
    return true;
}

struct reply_t {
    uint32_t type;
    uint32_t serial;
    int32_t result;
    const uint8_t *response; // into the decoded message
    size_t response_size;
};

// False when the reply is too short to hold a result.
inline bool decode_reply(const std::vector<uint8_t> &reply, reply_t *decoded) {
    if (reply.size() < response_offset) return false;
    decoded->type = get_be32(&reply[type_offset]);
    decoded->serial = get_be32(&reply[serial_offset]);
    decoded->result = static_cast<int32_t>(get_be32(&reply[result_offset]));
    decoded->response = reply.data() + response_offset;
    decoded->response_size = reply.size() - response_offset;
    return true;
}

} // namespace adapter_messages
