#include "link_v2.h"

#include <cryptopp/blake2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace veska {

const uint8_t link_v2_version_bytes[link_version_bytes_size] = {'t', 'o', 'v', 'i', 'x', '-', 'l', 'i',
                                                                'n', 'k', '-', 'v', '2', 0,   0,   0};

bool parse_link_choice(const std::string &text, link_choice &choice) {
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
    default:
        return "any";
    }
}

bool is_link_v2_version_bytes(const uint8_t *bytes) {
    return memcmp(bytes, link_v2_version_bytes, link_version_bytes_size) == 0;
}

std::vector<uint8_t> link_v2_prologue(const user_id_t &uid) {
    static const char label[] = "tovix link v2";
    std::vector<uint8_t> prologue(label, label + sizeof label - 1);
    prologue.insert(prologue.end(), uid.begin(), uid.end());
    return prologue;
}

void link_v2_psk(const aes_key_t &key, uint8_t out[32]) {
    CryptoPP::BLAKE2b hash(false, 32);
    hash.Update(key.data(), key.size());
    hash.Final(out);
}

namespace {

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

std::vector<uint8_t> seal_link_v2_packet(noise::CipherState &send, link_pkt type, const uint8_t *data,
                                         size_t size) {
    const size_t frames = size == 0 ? 1 : (size + link_v2_max_piece - 1) / link_v2_max_piece;
    const size_t overhead = link_v2_length_size + link_v2_piece_header_size + noise::tag_size;
    std::vector<uint8_t> out(frames * overhead + size);
    uint8_t *at = out.data();
    size_t done = 0;
    for (size_t i = 0; i < frames; ++i) {
        const size_t piece = std::min(link_v2_max_piece, size - done);
        const size_t plain_size = link_v2_piece_header_size + piece;
        uint8_t *plain = at + link_v2_length_size;
        put_length(at, plain_size + noise::tag_size);
        plain[0] = static_cast<uint8_t>(type);
        plain[1] = i + 1 < frames ? link_v2_flag_more : 0;
        if (piece != 0) memcpy(plain + link_v2_piece_header_size, data + done, piece);
        send.encrypt_with_ad(nullptr, 0, plain, plain_size, plain); // in place
        at += link_v2_length_size + plain_size + noise::tag_size;
        done += piece;
    }
    return out;
}

bool link_v2_assembler::add(const uint8_t *plain, size_t size, message_t &packet) {
    if (size < link_v2_piece_header_size) throw std::runtime_error("link frame without its type and flags");
    const link_pkt type = static_cast<link_pkt>(plain[0]);
    const uint8_t flags = plain[1];
    if ((flags & ~link_v2_flag_more) != 0) throw std::runtime_error("link frame with unknown flags");
    if (in_packet_ && type != type_) throw std::runtime_error("link frame changes the type within a packet");
    const size_t piece = size - link_v2_piece_header_size;
    if (data_.size() + piece > max_packet_) throw std::runtime_error("packet larger than the node's limit");
    type_ = type;
    data_.insert(data_.end(), plain + link_v2_piece_header_size, plain + size);
    if ((flags & link_v2_flag_more) != 0) {
        in_packet_ = true;
        return false;
    }
    packet = message_t{type_, std::move(data_)};
    data_ = std::vector<uint8_t>();
    in_packet_ = false;
    return true;
}

} // namespace veska
