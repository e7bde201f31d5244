/*
 * Names the link choices, checks the version bytes, builds the Noise prologue and pre-shared key,
 * and frames packets. seal_link_v2_in_place cuts a packet into pieces of at most link_v2_max_piece
 * bytes and seals each piece as one frame with the send cipher. seal_link_v2_packet lays those
 * frames out as bytes. On the receiving side, link_v2_assembler joins the opened frames, keeping
 * an unfinished packet's type and bytes between calls.
 */
#include "link_v2.h"

#include <cryptopp/blake2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veska {

const uint8_t link_v2_version_bytes[link_version_bytes_size] = {'t', 'o', 'v', 'i', 'x', '-', 'l', 'i',
                                                                'n', 'k', '-', 'v', '2', 0,   0,   0};

bool parse_link_choice(const std::string &text, link_choice &choice) {
    // Compares text with each choice's name in turn; unknown text leaves choice untouched and
    // returns false.
    for (link_choice c : {link_choice::any, link_choice::v1, link_choice::v2})
        if (text == link_choice_name(c)) {
            choice = c;
            return true;
        }
    return false;
}

const char *link_choice_name(link_choice choice) {
    switch (choice) {
    case link_choice::v1:
        return "v1";
    case link_choice::v2:
        return "v2";
    // Covers link_choice::any.
    default:
        return "any";
    }
}

// Reads exactly link_version_bytes_size bytes from bytes.
bool is_link_v2_version_bytes(const uint8_t *bytes) {
    return memcmp(bytes, link_v2_version_bytes, link_version_bytes_size) == 0;
}

std::vector<uint8_t> link_v2_prologue(const user_id_t &uid) {
    static const char label[] = "tovix link v2";
    // Dropping the terminator leaves the 13 label characters, with the user id right after them.
    constexpr size_t label_size = sizeof label - 1;
    // Sized at once: growing it by insert trips a false array-bounds warning of GCC 12 at -O3.
    std::vector<uint8_t> prologue(label_size + uid.size());
    memcpy(prologue.data(), label, label_size);
    memcpy(prologue.data() + label_size, uid.data(), uid.size());
    return prologue;
}

void link_v2_psk(const aes_key_t &key, uint8_t out[32]) {
    // No tree mode, 32-byte digest: out receives exactly 32 bytes.
    CryptoPP::BLAKE2b hash(false, 32);
    hash.Update(key.data(), key.size());
    hash.Final(out);
}

namespace {

// Big-endian low 16 bits, for example 300 becomes 0x01 0x2C.
void put_length(uint8_t *at, size_t length) {
    at[0] = static_cast<uint8_t>(length >> 8);
    at[1] = static_cast<uint8_t>(length);
}

} // namespace

std::vector<uint8_t> link_v2_length_prefixed(const std::vector<uint8_t> &message) {
    if (message.size() > noise::max_message_size) throw std::runtime_error("handshake message too long");
    std::vector<uint8_t> out(link_v2_length_size + message.size());
    put_length(out.data(), message.size());
    std::copy(message.begin(), message.end(), out.begin() + link_v2_length_size);
    return out;
}

std::vector<link_v2_sealed_frame> seal_link_v2_in_place(noise::CipherState &send, link_pkt type,
                                                        uint8_t *data, size_t size) {
    // Rounds up, and an empty packet still takes one frame with an empty piece. For example, 2 *
    // link_v2_max_piece + 1 bytes give three frames, the last carrying 1 byte.
    const size_t count = size == 0 ? 1 : (size + link_v2_max_piece - 1) / link_v2_max_piece;
    std::vector<link_v2_sealed_frame> frames(count);
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        link_v2_sealed_frame &frame = frames[i];
        frame.piece = data + done;
        frame.piece_size = std::min(link_v2_max_piece, size - done);
        // The length covers everything after it: type and flags, piece and tag.
        put_length(frame.head, link_v2_piece_header_size + frame.piece_size + noise::tag_size);
        // The more flag is set on every frame but the last.
        const uint8_t type_and_flags[link_v2_piece_header_size] = {
            static_cast<uint8_t>(type), i + 1 < count ? link_v2_flag_more : uint8_t(0)};
        // Each call uses the send cipher once more, so the frames must go out in the order they
        // are returned.
        send.encrypt_in_two(type_and_flags, sizeof type_and_flags, frame.head + link_v2_length_size,
                            data + done, frame.piece_size, frame.tag);
        done += frame.piece_size;
    }
    return frames;
}

std::vector<uint8_t> seal_link_v2_packet(noise::CipherState &send, link_pkt type, const uint8_t *data,
                                         size_t size) {
    // Sealing overwrites its input, so the caller's data is copied first; the frames' pieces point
    // into this copy, which outlives the loop.
    std::vector<uint8_t> sealed(data, data + size);
    std::vector<uint8_t> out;
    for (const link_v2_sealed_frame &f : seal_link_v2_in_place(send, type, sealed.data(), sealed.size())) {
        out.insert(out.end(), f.head, f.head + sizeof f.head);
        out.insert(out.end(), f.piece, f.piece + f.piece_size);
        out.insert(out.end(), f.tag, f.tag + sizeof f.tag);
    }
    return out;
}

bool link_v2_assembler::add(std::vector<uint8_t> &frame, size_t size, size_t max_packet, message_t &packet) {
    if (size < link_v2_piece_header_size) throw std::runtime_error("link frame without its type and flags");
    const link_pkt type = static_cast<link_pkt>(frame[0]);
    const uint8_t flags = frame[1];
    if ((flags & ~link_v2_flag_more) != 0) throw std::runtime_error("link frame with unknown flags");
    if (in_packet_ && type != type_) throw std::runtime_error("link frame changes the type within a packet");
    const size_t piece = size - link_v2_piece_header_size;
    // Counts the bytes already gathered plus this piece. For example, with max_packet 100 and 60
    // bytes held, a 50-byte piece is refused.
    if (data_.size() + piece > max_packet)
        throw std::runtime_error("packet refused: larger than the limit of " + std::to_string(max_packet) +
                                 " bytes");
    const bool more = (flags & link_v2_flag_more) != 0;
    if (!in_packet_ && !more) {
        // The usual packet, in one frame: its storage becomes the packet's.
        frame.resize(size);
        frame.erase(frame.begin(), frame.begin() + link_v2_piece_header_size);
        packet = message_t{type, std::move(frame)};
        // Leaves the caller an empty vector to fill again.
        frame = std::vector<uint8_t>();
        return true;
    }
    // On a packet's first piece, reserves room for twice that piece, but never more than
    // max_packet.
    if (!in_packet_) data_.reserve(std::min<size_t>(2 * piece, max_packet));
    type_ = type;
    data_.insert(data_.end(), frame.begin() + link_v2_piece_header_size, frame.begin() + size);
    if (more) {
        in_packet_ = true;
        return false;
    }
    // The last frame hands over the gathered bytes and clears the state for the next packet.
    packet = message_t{type_, std::move(data_)};
    data_ = std::vector<uint8_t>();
    in_packet_ = false;
    return true;
}

} // namespace veska
