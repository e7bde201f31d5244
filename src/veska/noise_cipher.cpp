/*
 * Seals and opens Noise transport and handshake messages with ChaCha20-Poly1305 under one key and
 * a 64-bit message counter. initialize_key sets the key and restarts the counter at zero. Each
 * sealing or opening builds the 12-byte nonce from the counter and advances it only once the
 * operation has succeeded. Until a key is set, both encrypt_with_ad and decrypt_with_ad copy bytes
 * through unchanged and add no tag.
 */
#include "noise_cipher.h"

#include <cstring>
#include <stdexcept>

namespace veska {
namespace noise {

namespace {

// 2^64 - 1 is reserved: no message is ever sealed under it.
constexpr uint64_t last_nonce = ~uint64_t(0);

} // namespace

// Both directions get the same key; the all-zero nonce here is a placeholder, because every call
// passes or resynchronizes the real nonce. Resetting the counter means each new key starts again
// at nonce 0.
void CipherState::initialize_key(const uint8_t *key) {
    uint8_t zero_nonce[12] = {};
    encryption_.SetKeyWithIV(key, key_size, zero_nonce, sizeof zero_nonce);
    decryption_.SetKeyWithIV(key, key_size, zero_nonce, sizeof zero_nonce);
    nonce_ = 0;
    keyed_ = true;
}

// Four zero bytes, then the counter in little-endian order.
void CipherState::nonce_bytes(uint8_t out[12]) const {
    // Example: counter 258 gives the bytes 00 00 00 00 02 01 00 00 00 00 00 00.
    memset(out, 0, 4);
    for (size_t i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(nonce_ >> (8 * i));
}

void CipherState::encrypt_with_ad(const uint8_t *ad, size_t ad_size, const uint8_t *plain, size_t size,
                                  uint8_t *out) {
    if (!keyed_) {
        if (out != plain) memmove(out, plain, size);
        return;
    }
    // The counter may reach last_nonce but is never sealed under it, so one key seals at most 2^64
    // - 1 messages.
    if (nonce_ == last_nonce) throw std::runtime_error("noise: nonces used up");
    uint8_t nonce[12];
    nonce_bytes(nonce);
    // The tag is written directly after the ciphertext, at out + size.
    encryption_.EncryptAndAuthenticate(out, out + size, tag_size, nonce, sizeof nonce, ad, ad_size, plain,
                                       size);
    ++nonce_;
}

void CipherState::encrypt_in_two(const uint8_t *head, size_t head_size, uint8_t *head_out, uint8_t *body,
                                 size_t body_size, uint8_t *tag) {
    if (!keyed_) throw std::runtime_error("noise: no key");
    if (nonce_ == last_nonce) throw std::runtime_error("noise: nonces used up");
    uint8_t nonce[12];
    nonce_bytes(nonce);
    // Resynchronize sets this message's nonce. Head and body then run through one continuous
    // keystream, so the result matches sealing head followed by body as a single message.
    encryption_.Resynchronize(nonce, sizeof nonce);
    encryption_.ProcessData(head_out, head, head_size);
    encryption_.ProcessData(body, body, body_size);
    encryption_.TruncatedFinal(tag, tag_size);
    ++nonce_;
}

void CipherState::decrypt_with_ad(const uint8_t *ad, size_t ad_size, const uint8_t *sealed, size_t size,
                                  uint8_t *out) {
    if (!keyed_) {
        if (out != sealed) memmove(out, sealed, size);
        return;
    }
    // Checked before the subtraction below so that it cannot wrap around.
    if (size < tag_size) throw std::runtime_error("noise: message shorter than its tag");
    if (nonce_ == last_nonce) throw std::runtime_error("noise: nonces used up");
    uint8_t nonce[12];
    nonce_bytes(nonce);
    // The tag is the last tag_size bytes. Example: size 50 gives 34 plaintext bytes, with the tag
    // at offsets 34 to 49.
    const size_t plain_size = size - tag_size;
    if (!decryption_.DecryptAndVerify(out, sealed + plain_size, tag_size, nonce, sizeof nonce, ad, ad_size,
                                      sealed, plain_size))
        throw std::runtime_error("noise: message failed to authenticate");
    // Reached only after verification, so a rejected message leaves the counter unchanged.
    ++nonce_;
}

} // namespace noise
} // namespace veska
