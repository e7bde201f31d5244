// The second link version's wire: what a client sends to choose it, how the
// handshake is bound to the user, and how packets travel as Noise transport
// messages.
//
// Preamble (client to server, plain): the 32-byte user id, then the 16
// version bytes below where the first version sends its starting IV.
// Handshake: Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b, prologue "tovix link v2"
// followed by the user id, pre-shared key the unkeyed BLAKE2b-256 hash of
// the user's key; each message is a 2-byte big-endian length and the Noise
// message, the first carrying the client's node name, the second the
// server's. Frames: a 2-byte big-endian length and one Noise transport
// message, whose plaintext is the packet type, a flags byte (bit 0: the
// packet continues in the next frame) and a piece of the packet.
#pragma once

#include "node_internal.h"
#include "noise_cipher.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veska {

enum class link_version : uint8_t { v1 = 1, v2 = 2 };

constexpr size_t link_version_bytes_size = 16;
// "tovix-link-v2" and three zero bytes.
extern const uint8_t link_v2_version_bytes[link_version_bytes_size];
bool is_link_v2_version_bytes(const uint8_t *bytes);

// The Noise prologue and pre-shared key of a link for user uid with key.
std::vector<uint8_t> link_v2_prologue(const user_id_t &uid);
void link_v2_psk(const aes_key_t &key, uint8_t out[32]);

constexpr size_t link_v2_length_size = 2;
constexpr size_t link_v2_piece_header_size = 2; // type, flags
constexpr uint8_t link_v2_flag_more = 0x01;
// The most packet bytes one frame carries.
constexpr size_t link_v2_max_piece = noise::max_message_size - noise::tag_size - link_v2_piece_header_size;

// A handshake message with its 2-byte length in front.
std::vector<uint8_t> link_v2_length_prefixed(const std::vector<uint8_t> &message);

// One frame of a packet sealed in place: on the wire, head (the frame's
// length, then the sealed type and flags), the sealed piece, then tag.
struct link_v2_sealed_frame {
    uint8_t head[link_v2_length_size + link_v2_piece_header_size];
    const uint8_t *piece;
    size_t piece_size;
    uint8_t tag[noise::tag_size];
};
// Seals data, in place, as the frames of one packet.
std::vector<link_v2_sealed_frame> seal_link_v2_in_place(noise::CipherState &send, link_pkt type,
                                                        uint8_t *data, size_t size);
// The same frames as one run of bytes.
std::vector<uint8_t> seal_link_v2_packet(noise::CipherState &send, link_pkt type, const uint8_t *data,
                                         size_t size);

// Joins the opened frames of a packet. Throws std::runtime_error when a
// frame is malformed or the packet grows beyond max_packet bytes.
class link_v2_assembler {
  public:
    // Takes the plaintext of one frame, the first size bytes of frame; true,
    // with packet set, once it ends a packet. A packet of one frame takes
    // frame's storage over.
    bool add(std::vector<uint8_t> &frame, size_t size, size_t max_packet, message_t &packet);

  private:
    bool in_packet_ = false;
    link_pkt type_ = PacketData;
    std::vector<uint8_t> data_;
};

// The ciphers of an established second-version link: send is guarded by the
// connection's send_mutex, receive and assembler by its recv_mutex.
struct link_v2_state {
    noise::CipherState send, receive;
    link_v2_assembler assembler;
};

} // namespace veska
