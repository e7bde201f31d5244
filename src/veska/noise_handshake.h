// The Noise handshake Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b: two messages,
// "psk, e" from the initiator and "e, ee" from the responder, after which
// both sides hold a pair of cipher states that only a peer knowing the
// pre-shared key can match. Fresh ephemeral keys on both sides make every
// session's keys new, so bytes recorded from one session mean nothing in
// another.
#pragma once

#include "noise_cipher.h"

#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veska {
namespace noise {

constexpr size_t hash_size = 64; // BLAKE2b
constexpr size_t dh_size = 32;   // X25519 keys and shared secrets
constexpr size_t psk_size = 32;

using hash_block = CryptoPP::FixedSizeSecBlock<uint8_t, hash_size>;

// The chaining key, the handshake hash and the cipher state of a handshake.
class SymmetricState {
  public:
    explicit SymmetricState(const char *protocol_name);

    void mix_key(const uint8_t *input, size_t size);
    void mix_hash(const uint8_t *data, size_t size);
    void mix_key_and_hash(const uint8_t *input, size_t size);
    // Appends the sealed plaintext to out.
    void encrypt_and_hash(const uint8_t *plain, size_t size, std::vector<uint8_t> &out);
    std::vector<uint8_t> decrypt_and_hash(const uint8_t *sealed, size_t size);
    // The two transport cipher states: initiator to responder, then back.
    void split(CipherState &first, CipherState &second) const;
    const hash_block &handshake_hash() const { return h_; }

  private:
    hash_block ck_;
    hash_block h_;
    CipherState cipher_;
};

// Makes one ephemeral key pair ahead of need, when few are kept ready: a
// handshake calls it while it waits for its peer, so that the next
// handshake takes a fresh pair without waiting for the X25519 operation.
// Each pair is handed out once.
void prepare_ephemeral_key();

class HandshakeState {
  public:
    enum class role { initiator, responder };

    HandshakeState(role r, const uint8_t *prologue, size_t prologue_size, const uint8_t *psk);

    // Known-answer tests only: the ephemeral private key to use instead of a
    // fresh random one. Call before this side writes its message.
    void set_ephemeral_private_key(const uint8_t *key);

    // The next message of this side, carrying payload. Throws
    // std::runtime_error when it is not this side's turn.
    std::vector<uint8_t> write_message(const uint8_t *payload, size_t size);
    // Opens the peer's next message and returns its payload. Throws
    // std::runtime_error when it is malformed or does not authenticate
    // (a wrong pre-shared key or prologue, a changed byte).
    std::vector<uint8_t> read_message(const uint8_t *message, size_t size);

    bool complete() const { return next_message_ == 2; }
    // Once complete: the cipher states with which this side sends and receives.
    void split(CipherState &send, CipherState &receive) const;
    const hash_block &handshake_hash() const { return symmetric_.handshake_hash(); }

  private:
    bool writes(size_t message) const;
    void make_ephemeral();
    void mix_dh_ee();

    SymmetricState symmetric_;
    role role_;
    CryptoPP::FixedSizeSecBlock<uint8_t, psk_size> psk_;
    CryptoPP::FixedSizeSecBlock<uint8_t, dh_size> e_private_;
    uint8_t e_public_[dh_size] = {};
    uint8_t re_[dh_size] = {};
    bool has_e_ = false;
    size_t next_message_ = 0;
};

} // namespace noise
} // namespace veska
