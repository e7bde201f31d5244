/*
 * Runs the two-message Noise handshake that protocol_name names, built on BLAKE2b, an HMAC and
 * HKDF derived from it, X25519 ephemeral keys and CipherState. SymmetricState carries the chaining
 * key ck_ and the running hash h_; every key, ciphertext and Diffie-Hellman result is mixed into
 * them in a fixed order, which both sides must repeat exactly. HandshakeState checks whose turn it
 * is, writes or reads each message, and then splits ck_ into the two transport ciphers. Ephemeral
 * pairs come from a small mutex-guarded pool that prepare_ephemeral_key fills ahead of need, or
 * are generated when the pool is empty.
 */
#include "noise_handshake.h"

#include <cryptopp/blake2.h>
#include <cryptopp/osrng.h>
#include <cryptopp/xed25519.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace veska {
namespace noise {

namespace {

// At 37 bytes this fits within hash_size, so the SymmetricState constructor zero-pads it instead
// of hashing it.
constexpr const char protocol_name[] = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b";
constexpr size_t block_size = 128; // BLAKE2b's, for HMAC

struct piece {
    const uint8_t *data;
    size_t size;
};

// Feeds each piece in order, so the digest is that of the pieces concatenated, 64 bytes long.
void blake2b(std::initializer_list<piece> pieces, uint8_t *out) {
    CryptoPP::BLAKE2b hash(false, hash_size);
    for (const piece &p : pieces)
        hash.Update(p.data, p.size);
    hash.Final(out);
}

// HMAC (RFC 2104) on BLAKE2b; keys here are never longer than a block.
void hmac(const uint8_t *key, size_t key_size, std::initializer_list<piece> pieces, uint8_t *out) {
    // The key is zero-padded to a full block before being XORed into both pads. The result is
    // BLAKE2b(outer_pad || BLAKE2b(inner_pad || pieces)).
    CryptoPP::FixedSizeSecBlock<uint8_t, block_size> inner_pad, outer_pad;
    for (size_t i = 0; i < block_size; ++i) {
        const uint8_t k = i < key_size ? key[i] : 0;
        inner_pad[i] = k ^ 0x36;
        outer_pad[i] = k ^ 0x5c;
    }
    hash_block inner;
    CryptoPP::BLAKE2b hash(false, hash_size);
    hash.Update(inner_pad.data(), block_size);
    for (const piece &p : pieces)
        hash.Update(p.data, p.size);
    hash.Final(inner.data());
    blake2b({{outer_pad.data(), block_size}, {inner.data(), hash_size}}, out);
}

// Noise's HKDF: two or three outputs of hash_size bytes from the chaining key.
void hkdf(const uint8_t *chaining_key, const uint8_t *input, size_t size, uint8_t *out1, uint8_t *out2,
          uint8_t *out3 = nullptr) {
    hash_block temp_key;
    // The temporary key is HMAC(ck, input), and the outputs chain on it: out1 = HMAC(temp, 0x01),
    // out2 = HMAC(temp, out1 || 0x02), out3 = HMAC(temp, out2 || 0x03).
    hmac(chaining_key, hash_size, {{input, size}}, temp_key.data());
    const uint8_t one = 1, two = 2, three = 3;
    hmac(temp_key.data(), hash_size, {{&one, 1}}, out1);
    hmac(temp_key.data(), hash_size, {{out1, hash_size}, {&two, 1}}, out2);
    if (out3 != nullptr) hmac(temp_key.data(), hash_size, {{out2, hash_size}, {&three, 1}}, out3);
}

CryptoPP::RandomNumberGenerator &system_random() {
    // Created on first call, in a thread-safe way, and never deleted, so it stays usable
    // regardless of static destruction order.
    static CryptoPP::NonblockingRng &random = *new CryptoPP::NonblockingRng;
    return random;
}

struct ephemeral_pair {
    CryptoPP::FixedSizeSecBlock<uint8_t, dh_size> secret;
    uint8_t public_key[dh_size];
};

void generate(ephemeral_pair &pair) {
    CryptoPP::x25519 dh;
    dh.GeneratePrivateKey(system_random(), pair.secret.data());
    dh.GeneratePublicKey(system_random(), pair.secret.data(), pair.public_key);
}

// Pairs made ahead, each taken once.
constexpr size_t ready_pairs_wanted = 4;
std::mutex ready_pairs_mutex;
// Allocated and never freed, like the generator above, so the pool outlives static destruction.
std::vector<ephemeral_pair> &ready_pairs = *new std::vector<ephemeral_pair>;

// A fresh pair: one made ahead, or a new one.
void take_ephemeral(ephemeral_pair &pair) {
    {
        std::lock_guard<std::mutex> lock(ready_pairs_mutex);
        if (!ready_pairs.empty()) {
            pair = ready_pairs.back();
            ready_pairs.pop_back(); // its secret block wipes itself
            return;
        }
    }
    generate(pair);
}

} // namespace

// The X25519 work runs outside the lock so that handshakes taking pairs are not held up. The count
// is checked again afterwards because another thread may have filled the pool in the meantime; a
// surplus pair is dropped and its secret wiped.
void prepare_ephemeral_key() {
    {
        std::lock_guard<std::mutex> lock(ready_pairs_mutex);
        if (ready_pairs.size() >= ready_pairs_wanted) return;
    }
    ephemeral_pair pair;
    generate(pair);
    std::lock_guard<std::mutex> lock(ready_pairs_mutex);
    if (ready_pairs.size() < ready_pairs_wanted) ready_pairs.push_back(pair);
}

SymmetricState::SymmetricState(const char *name) {
    const size_t size = strlen(name);
    if (size <= hash_size) {
        // Only the first 37 bytes of protocol_name are nonzero; the rest of h_ is zero padding.
        memset(h_.data(), 0, hash_size);
        memcpy(h_.data(), name, size);
    } else {
        blake2b({{reinterpret_cast<const uint8_t *>(name), size}}, h_.data());
    }
    // The chaining key starts out equal to h.
    memcpy(ck_.data(), h_.data(), hash_size);
}

void SymmetricState::mix_key(const uint8_t *input, size_t size) {
    hash_block next_ck, temp_k;
    hkdf(ck_.data(), input, size, next_ck.data(), temp_k.data());
    ck_ = next_ck;
    // Installing the key also restarts the cipher's nonce counter.
    cipher_.initialize_key(temp_k.data()); // its first key_size bytes
}

void SymmetricState::mix_hash(const uint8_t *data, size_t size) {
    // The hash consumes h_ before Final overwrites it, so reading and writing the same buffer
    // works.
    blake2b({{h_.data(), hash_size}, {data, size}}, h_.data());
}

void SymmetricState::mix_key_and_hash(const uint8_t *input, size_t size) {
    hash_block next_ck, temp_h, temp_k;
    hkdf(ck_.data(), input, size, next_ck.data(), temp_h.data(), temp_k.data());
    ck_ = next_ck;
    mix_hash(temp_h.data(), hash_size);
    cipher_.initialize_key(temp_k.data());
}

void SymmetricState::encrypt_and_hash(const uint8_t *plain, size_t size, std::vector<uint8_t> &out) {
    const size_t start = out.size();
    // In this handshake the psk at message 0 keys the cipher before any payload is sealed, so
    // every payload here carries a 16-byte tag.
    out.resize(start + size + (cipher_.has_key() ? tag_size : 0));
    // The current h is the associated data, and the ciphertext, not the plaintext, is then mixed
    // into h; the reader repeats both steps.
    cipher_.encrypt_with_ad(h_.data(), hash_size, plain, size, out.data() + start);
    mix_hash(out.data() + start, out.size() - start);
}

std::vector<uint8_t> SymmetricState::decrypt_and_hash(const uint8_t *sealed, size_t size) {
    if (cipher_.has_key() && size < tag_size) throw std::runtime_error("noise: message too short");
    std::vector<uint8_t> plain(cipher_.has_key() ? size - tag_size : size);
    cipher_.decrypt_with_ad(h_.data(), hash_size, sealed, size, plain.data());
    mix_hash(sealed, size);
    return plain;
}

void SymmetricState::split(CipherState &first, CipherState &second) const {
    hash_block temp_k1, temp_k2;
    // Empty input to HKDF yields two independent 64-byte outputs, and each cipher takes its first
    // 32 bytes.
    hkdf(ck_.data(), nullptr, 0, temp_k1.data(), temp_k2.data());
    first.initialize_key(temp_k1.data());
    second.initialize_key(temp_k2.data());
}

HandshakeState::HandshakeState(role r, const uint8_t *prologue, size_t prologue_size, const uint8_t *psk)
    : symmetric_(protocol_name), role_(r) {
    memcpy(psk_.data(), psk, psk_size);
    // A prologue that differs between the sides changes h, so message 0 then fails to
    // authenticate.
    symmetric_.mix_hash(prologue, prologue_size);
}

void HandshakeState::set_ephemeral_private_key(const uint8_t *key) {
    memcpy(e_private_.data(), key, dh_size);
    CryptoPP::x25519 dh;
    // Only the public key is derived; the generator argument goes unused for this step.
    dh.GeneratePublicKey(system_random(), e_private_.data(), e_public_);
    has_e_ = true;
}

void HandshakeState::make_ephemeral() {
    // Keeps a key set earlier by set_ephemeral_private_key.
    if (has_e_) return;
    ephemeral_pair pair;
    take_ephemeral(pair);
    e_private_ = pair.secret;
    memcpy(e_public_, pair.public_key, dh_size);
    has_e_ = true;
}

void HandshakeState::mix_dh_ee() {
    CryptoPP::FixedSizeSecBlock<uint8_t, dh_size> shared;
    CryptoPP::x25519 dh;
    // Refuses a peer key of small order, whose shared secret anyone knows.
    if (!dh.Agree(shared.data(), e_private_.data(), re_, true))
        throw std::runtime_error("noise: unusable ephemeral key from the peer");
    symmetric_.mix_key(shared.data(), dh_size);
}

// Message 0 ("psk, e") is the initiator's, message 1 ("e, ee") the responder's.
bool HandshakeState::writes(size_t message) const { return (message == 0) == (role_ == role::initiator); }

std::vector<uint8_t> HandshakeState::write_message(const uint8_t *payload, size_t size) {
    if (complete() || !writes(next_message_)) throw std::runtime_error("noise: not this side's message");
    std::vector<uint8_t> out;
    out.reserve(dh_size + size + tag_size);
    if (next_message_ == 0) symmetric_.mix_key_and_hash(psk_.data(), psk_size);
    make_ephemeral();
    out.insert(out.end(), e_public_, e_public_ + dh_size);
    symmetric_.mix_hash(e_public_, dh_size);
    // Mixing e into the key as well as the hash is the psk rule, and it rekeys the cipher before
    // the payload.
    symmetric_.mix_key(e_public_, dh_size); // the psk modifier's rule for "e"
    if (next_message_ == 1) mix_dh_ee();
    symmetric_.encrypt_and_hash(payload, size, out);
    // The message is 32 key bytes plus the payload plus a 16-byte tag, so a payload may be at most
    // 65487 bytes: 65488 would give 65536.
    if (out.size() > max_message_size) throw std::runtime_error("noise: handshake message too long");
    ++next_message_;
    return out;
}

std::vector<uint8_t> HandshakeState::read_message(const uint8_t *message, size_t size) {
    if (complete() || writes(next_message_)) throw std::runtime_error("noise: not the peer's message");
    if (size > max_message_size) throw std::runtime_error("noise: handshake message too long");
    // 48 bytes is the smallest valid message: the peer's 32-byte key plus the tag of an empty
    // payload.
    if (size < dh_size + tag_size) throw std::runtime_error("noise: handshake message too short");
    if (next_message_ == 0) symmetric_.mix_key_and_hash(psk_.data(), psk_size);
    memcpy(re_, message, dh_size);
    symmetric_.mix_hash(re_, dh_size);
    symmetric_.mix_key(re_, dh_size);
    if (next_message_ == 1) mix_dh_ee();
    // Every mixing step mirrors write_message in the same order; any byte that differs makes
    // authentication fail here.
    std::vector<uint8_t> payload = symmetric_.decrypt_and_hash(message + dh_size, size - dh_size);
    ++next_message_;
    return payload;
}

void HandshakeState::split(CipherState &send, CipherState &receive) const {
    if (!complete()) throw std::runtime_error("noise: handshake not complete");
    // The initiator's first cipher is the responder's second, so the responder swaps them to make
    // each side's send match the other side's receive.
    if (role_ == role::initiator)
        symmetric_.split(send, receive);
    else
        symmetric_.split(receive, send);
}

} // namespace noise
} // namespace veska
