// The Noise protocol's cipher state for ChaChaPoly: a 32-byte key and a
// 64-bit counter nonce, so that every message of one direction is sealed
// under a nonce used once, and a dropped, repeated or reordered message fails
// to open.
#pragma once

#include <cryptopp/chachapoly.h>
#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>

namespace veska {
namespace noise {

constexpr size_t key_size = 32;
constexpr size_t tag_size = 16;
// The longest Noise message, handshake or transport.
constexpr size_t max_message_size = 65535;

class CipherState {
  public:
    void initialize_key(const uint8_t *key);
    bool has_key() const { return keyed_; }
    uint64_t nonce() const { return nonce_; }

    // Writes size + tag_size bytes to out (which may be plain itself); the
    // plaintext passes unchanged while there is no key. Throws
    // std::runtime_error when the nonces are used up.
    void encrypt_with_ad(const uint8_t *ad, size_t ad_size, const uint8_t *plain, size_t size, uint8_t *out);
    // One message without associated data whose plaintext lies in two
    // places: head (sealed into head_out) then body (sealed in place); the
    // tag goes to tag. Needs a key.
    void encrypt_in_two(const uint8_t *head, size_t head_size, uint8_t *head_out, uint8_t *body,
                        size_t body_size, uint8_t *tag);
    // Writes size - tag_size bytes to out (which may be sealed itself). Throws
    // std::runtime_error when the message does not authenticate; the nonce
    // then stays where it was.
    void decrypt_with_ad(const uint8_t *ad, size_t ad_size, const uint8_t *sealed, size_t size, uint8_t *out);

  private:
    void nonce_bytes(uint8_t out[12]) const;

    CryptoPP::ChaCha20Poly1305::Encryption encryption_;
    CryptoPP::ChaCha20Poly1305::Decryption decryption_;
    uint64_t nonce_ = 0;
    bool keyed_ = false;
};

} // namespace noise
} // namespace veska
