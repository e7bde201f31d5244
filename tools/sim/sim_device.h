// The simulated multiplexer: a chain of modules with two lines, A and B,
// speaking the device side of the request protocol over a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovix_sim {

struct Line {
    uint8_t module = 0; // 0 with channel 0: switched off
    uint8_t channel = 0;
    uint8_t reserved[14] = {};
};

class Device {
  public:
    // Channels of each module in chain order (1 to 16 modules, 1 to 255 channels each).
    explicit Device(std::vector<uint8_t> channels = {8, 16, 4}, uint32_t serial_number = 20240001);

    // Bytes received from the line in, the bytes to send back out.
    std::string feed(const uint8_t *data, size_t size);

    const std::vector<uint8_t> &channels() const { return channels_; }
    Line line_a, line_b;
    Line saved_a, saved_b;
    // Every command code handled, in order (unknown ones too).
    std::vector<std::string> codes;
    // When set, sees each complete request and the answer it got.
    std::function<void(const std::string &request, const std::string &answer)> trace;

  private:
    std::string answer(const std::string &code, const uint8_t *payload);
    bool valid(const Line &line) const;

    std::vector<uint8_t> channels_;
    uint32_t serial_number_;
    std::string frame_; // the frame being collected: code, then payload and CRC
    size_t frame_size_ = 0;
};

// CRC-16/MODBUS, the device's own copy.
uint16_t crc16(const uint8_t *data, size_t size);

} // namespace tovix_sim
