/*
 * Emulates the device end of the request protocol. feed gathers incoming bytes into frames, each a
 * four-letter code followed, for the two set-line codes only, by a 16-byte line record and a CRC,
 * and answer turns each complete frame into a reply. The two lines and their saved copies are
 * public state that answers read and change, while codes and trace let a test see every request
 * handled. Replies with a payload go through frame, so they use the same CRC layout that feed
 * checks on requests.
 */
#include "sim_device.h"

#include <cstring>
#include <stdexcept>

namespace tovix_sim {

namespace {

// One byte each for module and channel plus the 14 reserved bytes, as line_bytes writes and
// line_from reads them.
constexpr size_t line_record_size = 16;

size_t request_payload(const std::string &code) {
    return code == "scha" || code == "schb" ? line_record_size : 0;
}

bool known(const std::string &code) {
    for (const char *c : {"save", "read", "ginf", "rest", "gchs", "aoff", "gcha", "scha", "gchb", "schb"})
        if (code == c) return true;
    return false;
}

// Always writes 16 bytes: shorter text is zero-padded and longer text is cut, so text of exactly
// 16 characters has no terminator.
void put_text(std::string &out, const char *text) {
    char field[16] = {};
    memcpy(field, text, strnlen(text, sizeof field));
    out.append(field, sizeof field);
}

void put_le(std::string &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string line_bytes(const Line &line) {
    std::string out;
    out.push_back(static_cast<char>(line.module));
    out.push_back(static_cast<char>(line.channel));
    out.append(reinterpret_cast<const char *>(line.reserved), sizeof line.reserved);
    return out;
}

Line line_from(const uint8_t *payload) {
    Line line;
    line.module = payload[0];
    line.channel = payload[1];
    memcpy(line.reserved, payload + 2, sizeof line.reserved);
    return line;
}

// The code followed, when there is one, by the payload and its CRC.
std::string frame(const std::string &code, const std::string &payload) {
    std::string out = code + payload;
    if (!payload.empty()) {
        uint16_t crc = crc16(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
        // The CRC covers the payload only, not the code, and is written low byte first, the order
        // feed expects in requests.
        put_le(out, crc, 2);
    }
    return out;
}

} // namespace

uint16_t crc16(const uint8_t *data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Device::Device(std::vector<uint8_t> channels, uint32_t serial_number)
    : channels_(std::move(channels)), serial_number_(serial_number) {
    if (channels_.empty() || channels_.size() > 16) throw std::invalid_argument("1 to 16 modules");
    for (uint8_t c : channels_)
        if (c == 0) throw std::invalid_argument("every module has at least one channel");
}

// Module 0 is allowed only with channel 0, meaning switched off; any other module is a 1-based
// index into channels_, e.g. with {8, 16, 4}, module 3 takes channels 1 to 4.
bool Device::valid(const Line &line) const {
    if (line.module == 0) return line.channel == 0;
    return line.module <= channels_.size() && line.channel >= 1 && line.channel <= channels_[line.module - 1];
}

std::string Device::feed(const uint8_t *data, size_t size) {
    std::string out;
    // Local to the call, so a run of zeros split across two calls is answered once for each call.
    bool in_zero_run = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (frame_.empty()) {
            // Between frames zeros are lead-in; each run of them is answered
            // with one zero, which is what a resynchronising host waits for.
            if (byte == 0) {
                if (!in_zero_run) out.push_back('\0');
                in_zero_run = true;
                continue;
            }
            in_zero_run = false;
            // Zeros count as lead-in only before a code starts; inside a frame they are ordinary
            // bytes.
            frame_size_ = 4;
        }
        frame_.push_back(static_cast<char>(byte));
        if (frame_.size() == 4) {
            const std::string code = frame_;
            // An unknown code is answered at once and dropped; any bytes that followed it are then
            // read as the start of a new frame.
            if (!known(code)) {
                codes.push_back(code);
                out += "errd"; // a code the device does not know
                if (trace) trace(code, "errd");
                frame_.clear();
                continue;
            }
            size_t payload = request_payload(code);
            // The full length is known once the code is, e.g. scha takes 4 + 16 + 2 = 22 bytes and
            // ginf just 4.
            frame_size_ = payload ? 4 + payload + 2 : 4;
        }
        if (frame_.size() < frame_size_) continue;

        const std::string code = frame_.substr(0, 4);
        const auto *payload = reinterpret_cast<const uint8_t *>(frame_.data()) + 4;
        // Leaves out the code and the two CRC bytes, e.g. 22 - 6 = 16 for scha.
        const size_t payload_size = frame_.size() > 4 ? frame_.size() - 6 : 0;
        codes.push_back(code);
        std::string reply;
        if (payload_size > 0 &&
            crc16(payload, payload_size) != (payload[payload_size] | payload[payload_size + 1] << 8))
            reply = "errd"; // a damaged request
        else
            reply = answer(code, payload);
        if (trace) trace(frame_, reply);
        out += reply;
        frame_.clear();
    }
    return out;
}

std::string Device::answer(const std::string &code, const uint8_t *payload) {
    // The ginf payload is three 16-byte texts, three 4-byte groups, a 4-byte serial number and 8
    // zero bytes: 48 + 12 + 4 + 8 = 72 bytes.
    if (code == "ginf") {
        std::string info;
        put_text(info, "tovix-sim");
        put_text(info, "simulated device"); // exactly 16 characters: no terminator
        put_text(info, "1.0.0");
        const uint32_t groups[3][3] = {
            {1, 0, 0x0102},                                  // firmware 1.0, build 258
            {2, 1, 0},                                       // hardware revision 2.1
            {static_cast<uint32_t>(channels_.size()), 0, 0}, // modules in the chain
        };
        for (const auto &g : groups) {
            put_le(info, g[0], 1);
            put_le(info, g[1], 1);
            put_le(info, g[2], 2);
        }
        put_le(info, serial_number_, 4);
        info.append(8, '\0');
        return frame(code, info);
    }
    if (code == "gchs") {
        // One count byte and room for 32 channel counts; with at most 16 modules, the bytes after
        // them stay zero.
        std::string chain(33, '\0');
        chain[0] = static_cast<char>(channels_.size());
        for (size_t i = 0; i < channels_.size(); ++i)
            chain[1 + i] = static_cast<char>(channels_[i]);
        return frame(code, chain);
    }
    if (code == "gcha") return frame(code, line_bytes(line_a));
    if (code == "gchb") return frame(code, line_bytes(line_b));
    if (code == "scha" || code == "schb") {
        Line line = line_from(payload);
        // An invalid line is refused with errv, and the current line stays as it was.
        if (!valid(line)) return "errv";
        (code == "scha" ? line_a : line_b) = line;
        return code;
    }
    if (code == "aoff") {
        line_a.module = line_a.channel = line_b.module = line_b.channel = 0;
    } else if (code == "save") {
        saved_a = line_a;
        saved_b = line_b;
    } else if (code == "read" || code == "rest") {
        line_a = saved_a;
        line_b = saved_b;
    }
    return code;
}

} // namespace tovix_sim
