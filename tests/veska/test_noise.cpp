// The second link version's Noise handshake and frames against known
// answers: the public Noise test vector of the cipher suite, and vectors of
// our own wire made with an independent implementation; then what a
// changed, replayed, dropped or oversized message does.
#include "link_v2.h"
#include "logging/hex_text.h"
#include "noise_handshake.h"
#include "veska_test_util.h"

#include <cryptopp/sha.h>
#include <picojson.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace veska;
using namespace veska_test;
using noise::CipherState;
using noise::HandshakeState;

namespace {

using role = HandshakeState::role;

picojson::object load_public_vector() {
    // Reads the whole vector file into memory and parses it as JSON; a parse error or a root that
    // is not an object throws std::runtime_error carrying picojson's message.
    std::ifstream file(NOISE_VECTOR_FILE);
    std::stringstream text;
    text << file.rdbuf();
    picojson::value root;
    const std::string error = picojson::parse(root, text.str());
    if (!error.empty() || !root.is<picojson::object>())
        throw std::runtime_error("cannot read " + std::string(NOISE_VECTOR_FILE) + ": " + error);
    return root.get<picojson::object>();
}

// Decodes the named hex string member; a missing member throws from at().
bytes hex_member(const picojson::object &object, const std::string &name) {
    return from_hex(object.at(name).get<std::string>());
}

std::string hex(const bytes &data) { return tovix::hex_text(data.data(), data.size()); }

bytes write(HandshakeState &state, const bytes &payload) {
    return state.write_message(payload.data(), payload.size());
}
bytes read(HandshakeState &state, const bytes &message) {
    return state.read_message(message.data(), message.size());
}

// Encrypts with empty associated data into a buffer sized plain plus tag, so a 5-byte input yields
// a 21-byte output when the tag is 16 bytes as in ChaChaPoly.
bytes seal(CipherState &cipher, const bytes &plain) {
    bytes out(plain.size() + noise::tag_size);
    cipher.encrypt_with_ad(nullptr, 0, plain.data(), plain.size(), out.data());
    return out;
}

// The reverse of seal: strips the tag, and a failed authentication surfaces as the exception the
// tests expect from decrypt_with_ad.
bytes open(CipherState &cipher, const bytes &sealed) {
    bytes out(sealed.size() - noise::tag_size);
    cipher.decrypt_with_ad(nullptr, 0, sealed.data(), sealed.size(), out.data());
    return out;
}

TEST(NoiseKnownAnswers, PublicVectorOfTheCipherSuite) {
    const picojson::object vector = load_public_vector();
    ASSERT_EQ(vector.at("protocol_name").get<std::string>(), "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b");
    const bytes prologue = hex_member(vector, "prologue"), psk = hex_member(vector, "psk");
    // Both ends get the vector's prologue and psk; with the vector's fixed ephemeral keys the
    // handshake becomes deterministic, so its bytes can be compared with the published
    // ciphertexts.
    HandshakeState initiator(role::initiator, prologue.data(), prologue.size(), psk.data());
    HandshakeState responder(role::responder, prologue.data(), prologue.size(), psk.data());
    initiator.set_ephemeral_private_key(hex_member(vector, "init_ephemeral_private").data());
    responder.set_ephemeral_private_key(hex_member(vector, "resp_ephemeral_private").data());

    const picojson::array &messages = vector.at("messages").get<picojson::array>();
    ASSERT_EQ(messages.size(), 3u);
    const picojson::object &m1 = messages[0].get<picojson::object>();
    const picojson::object &m2 = messages[1].get<picojson::object>();
    const picojson::object &m3 = messages[2].get<picojson::object>();

    // Messages must alternate writer and reader in pattern order: initiator writes, responder
    // reads, then the reverse; after both messages the handshake is complete.
    const bytes message1 = write(initiator, hex_member(m1, "payload"));
    EXPECT_EQ(hex(message1), m1.at("ciphertext").get<std::string>());
    EXPECT_EQ(read(responder, message1), hex_member(m1, "payload"));
    const bytes message2 = write(responder, hex_member(m2, "payload"));
    EXPECT_EQ(hex(message2), m2.at("ciphertext").get<std::string>());
    EXPECT_EQ(read(initiator, message2), hex_member(m2, "payload"));
    ASSERT_TRUE(initiator.complete() && responder.complete());
    EXPECT_EQ(bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()),
              bytes(responder.handshake_hash().begin(), responder.handshake_hash().end()));

    CipherState initiator_send, initiator_receive, responder_send, responder_receive;
    // Split yields a send and a receive state for each side; the initiator's send pairs with the
    // responder's receive and vice versa, so message3 is the first transport message under nonce
    // zero.
    initiator.split(initiator_send, initiator_receive);
    responder.split(responder_send, responder_receive);
    const bytes message3 = seal(initiator_send, hex_member(m3, "payload"));
    EXPECT_EQ(hex(message3), m3.at("ciphertext").get<std::string>());
    EXPECT_EQ(open(responder_receive, message3), hex_member(m3, "payload"));
    // And back, with the other pair.
    EXPECT_EQ(open(initiator_receive, seal(responder_send, text_bytes("reply"))), text_bytes("reply"));
}

// Made once with the npm package noise-handshake 4.2.0
// (tests/veska/noise_peer/make_wire_vectors.js): user "root-user", key
// 00..0f, fixed ephemeral keys, node names "client-node" and "adapter-node".
struct {
    // Expected hex outputs for our wire, compared byte for byte; the frames to the server are
    // checked only by size and digest.
    const char *psk = "c7cb5d1a1a214f1d833a21fe6c7b2420e417c2f220784cbe90072975131bc367";
    const char *preamble =
        "726f6f742d757365720000000000000000000000000000000000000000000000746f7669782d6c696e6b2d7632"
        "000000";
    const char *message1 =
        "003be3712d851a0e5d79b831c5e34ab22b41a198171de209b8b8faca23a11c624859e792c6402d81c6c73030"
        "2ae8df6af010edd85b9740cfb897f5b24c";
    const char *message2 =
        "003cb5bea823d9c9ff576091c54b7c596c0ae296884f0e150290e88455d7fba6126f3673c9d6797aa637ddda"
        "e7bbe52b1d480500d74940259ef2ebdf2315";
    // PacketData "hello", then an empty PacketAckSuccess.
    const char *client_frames =
        "00170815e12599e98e227998ce09bae90f932c0b13f934a817001284fb8dc64c517ba1f750711c011806"
        "e62ac9";
    // A PacketData of 70000 bytes (i % 251), in two frames: their size and SHA-256.
    size_t server_frames_size = 70040;
    const char *server_frames_sha256 = "6de006e2dc935212468acc3ecdba44f3987ddb2f0f313668154798675529f4cb";
} const wire;

// Fixed ephemeral private keys, used only by WireSession when fixed_ephemerals is true, to make
// the wire vectors reproducible.
const char *const client_ephemeral = "a8abababababababababababababababababababababababababababababab6b";
const char *const server_ephemeral = "c8cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd4d";
const aes_key_t wire_key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

user_id_t root_user_id() {
    // Value-initialised so every byte after the nine copied characters is zero; the name's
    // terminator is not copied.
    user_id_t uid{};
    memcpy(uid.data(), "root-user", 9);
    return uid;
}

// A 70000-byte packet whose bytes cycle through 0..250, large enough to need more than one frame.
bytes big_packet() {
    bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    return data;
}

// Both ends of one session on our wire, keyed from the user as a node keys them.
struct WireSession {
    // Declared before the handshake states so it is built before the constructor body uses it; psk
    // is filled in the body before either state is made.
    bytes prologue = link_v2_prologue(root_user_id());
    uint8_t psk[32];
    std::unique_ptr<HandshakeState> client, server;
    CipherState client_send, client_receive, server_send, server_receive;
    bytes message1, message2;

    // Runs the complete two-message handshake and the split in the constructor, so every member is
    // ready for transport on return; with false the ephemeral keys are not set here, and the tests
    // rely on that making each session's messages differ.
    explicit WireSession(bool fixed_ephemerals = true) {
        link_v2_psk(wire_key, psk);
        client.reset(new HandshakeState(role::initiator, prologue.data(), prologue.size(), psk));
        server.reset(new HandshakeState(role::responder, prologue.data(), prologue.size(), psk));
        if (fixed_ephemerals) {
            client->set_ephemeral_private_key(from_hex(client_ephemeral).data());
            server->set_ephemeral_private_key(from_hex(server_ephemeral).data());
        }
        message1 = write(*client, text_bytes("client-node"));
        EXPECT_EQ(read(*server, message1), text_bytes("client-node"));
        message2 = write(*server, text_bytes("adapter-node"));
        EXPECT_EQ(read(*client, message2), text_bytes("adapter-node"));
        client->split(client_send, client_receive);
        server->split(server_send, server_receive);
    }
};

// Opens every frame of stream with receive and joins the packets.
std::vector<message_t> open_frames(CipherState &receive, const bytes &stream, size_t max_packet = 1 << 20) {
    std::vector<message_t> packets;
    link_v2_assembler assembler;
    size_t at = 0;
    while (at < stream.size()) {
        // Each frame is a 2-byte big-endian length followed by that many sealed bytes; e.g. header
        // bytes 0x00 0x17 mean a 23-byte frame.
        const size_t length = static_cast<size_t>(stream.at(at)) << 8 | stream.at(at + 1);
        const bytes frame(stream.begin() + at + 2, stream.begin() + at + 2 + length);
        message_t packet;
        // Frames are opened in stream order because each open advances the receive nonce; an
        // exception from a bad frame propagates to the caller.
        bytes plain = open(receive, frame);
        // The assembler returns true only when a frame completes a packet, so a packet spread over
        // several frames is pushed once.
        if (assembler.add(plain, plain.size(), max_packet, packet)) packets.push_back(packet);
        at += 2 + length;
    }
    return packets;
}

bytes sha256(const bytes &data) {
    bytes digest(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
    return digest;
}

TEST(NoiseKnownAnswers, OurWireAsAnIndependentImplementationWritesIt) {
    uint8_t psk[32];
    link_v2_psk(wire_key, psk);
    // The psk derived from wire_key must match the independent implementation's, or no later
    // message could.
    EXPECT_EQ(hex(bytes(psk, psk + 32)), wire.psk);
    const user_id_t uid = root_user_id();
    bytes preamble(uid.begin(), uid.end());
    // The preamble is the full user id followed by the link version bytes.
    preamble.insert(preamble.end(), link_v2_version_bytes, link_v2_version_bytes + link_version_bytes_size);
    EXPECT_EQ(hex(preamble), wire.preamble);

    WireSession session;
    EXPECT_EQ(hex(link_v2_length_prefixed(session.message1)), wire.message1);
    EXPECT_EQ(hex(link_v2_length_prefixed(session.message2)), wire.message2);

    const bytes hello = text_bytes("hello");
    // The ack is sealed after the hello on the same send state, so it uses the next nonce;
    // reversing the order would change both frames' bytes.
    bytes client_frames = seal_link_v2_packet(session.client_send, PacketData, hello.data(), hello.size());
    const bytes ack = seal_link_v2_packet(session.client_send, PacketAckSuccess, nullptr, 0);
    client_frames.insert(client_frames.end(), ack.begin(), ack.end());
    EXPECT_EQ(hex(client_frames), wire.client_frames);

    const bytes data = big_packet();
    const bytes server_frames =
        seal_link_v2_packet(session.server_send, PacketData, data.data(), data.size());
    EXPECT_EQ(server_frames.size(), wire.server_frames_size);
    EXPECT_EQ(hex(sha256(server_frames)), wire.server_frames_sha256);

    // Each direction is opened with the opposite side's receive state: the client's frames by the
    // server, the server's by the client.
    std::vector<message_t> packets = open_frames(session.server_receive, client_frames);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, PacketData);
    EXPECT_EQ(packets[0].data, hello);
    EXPECT_EQ(packets[1].type, PacketAckSuccess);
    EXPECT_TRUE(packets[1].data.empty());
    packets = open_frames(session.client_receive, server_frames);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].data, data);
}

TEST(NoiseHandshake, FailsOnAnyChangedByteWrongKeyOrWrongUser) {
    WireSession good;
    struct Case {
        const char *what;
        std::function<void(bytes &message, aes_key_t &key, user_id_t &uid)> change;
    };
    const Case cases[] = {
        {"changed ephemeral key", [](bytes &m, aes_key_t &, user_id_t &) { m[5] ^= 1; }},
        {"changed payload", [](bytes &m, aes_key_t &, user_id_t &) { m[40] ^= 1; }},
        {"changed tag", [](bytes &m, aes_key_t &, user_id_t &) { m.back() ^= 0x80; }},
        {"cut short", [](bytes &m, aes_key_t &, user_id_t &) { m.resize(40); }},
        {"wrong key", [](bytes &, aes_key_t &k, user_id_t &) { k[0] ^= 1; }},
        {"other user", [](bytes &, aes_key_t &, user_id_t &u) { u[31] = 1; }},
    };
    for (const Case &c : cases) {
        // Each case starts from the genuine first message, key and user and changes one of them
        // before a fresh responder reads it.
        bytes message = good.message1;
        aes_key_t key = wire_key;
        user_id_t uid = root_user_id();
        c.change(message, key, uid);
        uint8_t psk[32];
        link_v2_psk(key, psk);
        const bytes prologue = link_v2_prologue(uid);
        HandshakeState server(role::responder, prologue.data(), prologue.size(), psk);
        EXPECT_THROW(read(server, message), std::runtime_error) << c.what;
    }
    // The responder's message, changed, fails on the initiator.
    WireSession fresh(false);
    HandshakeState client(role::initiator, fresh.prologue.data(), fresh.prologue.size(), fresh.psk);
    HandshakeState server(role::responder, fresh.prologue.data(), fresh.prologue.size(), fresh.psk);
    read(server, write(client, bytes()));
    bytes message2 = write(server, bytes());
    // With an empty payload the second message is a 32-byte key plus a 16-byte tag, so index 40
    // falls inside the tag.
    message2[40] ^= 4;
    EXPECT_THROW(read(client, message2), std::runtime_error);
}

TEST(NoiseHandshake, RefusesAPeerKeyOfSmallOrderAndMessagesOutOfTurn) {
    WireSession session(false);
    HandshakeState client(role::initiator, session.prologue.data(), session.prologue.size(), session.psk);
    // The initiator has written its message, so the next read is in turn; the failure comes from
    // the content of the forged message.
    write(client, bytes());
    bytes forged(32 + noise::tag_size); // an all-zero ephemeral key
    EXPECT_THROW(read(client, forged), std::runtime_error);

    HandshakeState server(role::responder, session.prologue.data(), session.prologue.size(), session.psk);
    // A new responder has not read the first message, so writing is out of turn and throws.
    EXPECT_THROW(write(server, bytes()), std::runtime_error);
}

TEST(NoiseHandshake, FreshEphemeralKeysMakeEverySessionDifferent) {
    WireSession first(false), second(false);
    // Without fixed ephemerals the two handshakes produce different first messages and hence
    // different transport keys.
    EXPECT_NE(first.message1, second.message1);
    const bytes hello = text_bytes("set a 1 2");
    const bytes recorded = seal_link_v2_packet(first.client_send, PacketData, hello.data(), hello.size());
    // Replayed into another session, the recorded frame opens nothing.
    EXPECT_THROW(open_frames(second.server_receive, recorded), std::runtime_error);
}

TEST(NoiseTransport, ReplayedDroppedOrReorderedFramesFail) {
    WireSession session(false);
    auto frame = [&](const char *text) {
        const bytes data = text_bytes(text);
        return seal_link_v2_packet(session.client_send, PacketData, data.data(), data.size());
    };
    // Sealed in order, so a, b and c use consecutive send nonces 0, 1 and 2.
    const bytes a = frame("a"), b = frame("b"), c = frame("c");
    ASSERT_EQ(open_frames(session.server_receive, a)[0].data, text_bytes("a"));
    // After a, the receiver expects nonce 1, so both a again (nonce 0) and c (nonce 2) fail to
    // authenticate.
    EXPECT_THROW(open_frames(session.server_receive, a), std::runtime_error) << "replayed";
    EXPECT_THROW(open_frames(session.server_receive, c), std::runtime_error) << "b dropped or reordered";
    bytes changed = b;
    // Byte 3 lies past the 2-byte length prefix, inside the sealed bytes.
    changed[3] ^= 1;
    EXPECT_THROW(open_frames(session.server_receive, changed), std::runtime_error) << "changed";
    // A failed frame leaves the nonce where it was: the genuine next one still opens.
    EXPECT_EQ(open_frames(session.server_receive, b)[0].data, text_bytes("b"));
    // Opening b moved the receiver to nonce 2, so c now opens.
    EXPECT_EQ(open_frames(session.server_receive, c)[0].data, text_bytes("c"));
}

TEST(LinkV2Frames, PacketsSplitAtTheLargestFrameAndJoinAgain) {
    WireSession session(false);
    // Sizes around the piece limit: 0, exactly one piece, one byte over, and three pieces plus 7
    // bytes; these need 1, 1, 2 and 4 frames.
    for (size_t size : {size_t(0), link_v2_max_piece, link_v2_max_piece + 1, 3 * link_v2_max_piece + 7}) {
        bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        const bytes stream = seal_link_v2_packet(session.client_send, PacketListUsers, data.data(), size);
        // Rounds up, but an empty packet still takes one frame to carry its type.
        const size_t frames = size == 0 ? 1 : (size + link_v2_max_piece - 1) / link_v2_max_piece;
        // Every frame adds 20 bytes: the 2-byte length, type and flags bytes and the 16-byte tag.
        EXPECT_EQ(stream.size(), size + frames * 20) << size;
        // Only the first frame's length is read here; it must fit a single Noise message.
        EXPECT_LE(static_cast<size_t>(stream[0]) << 8 | stream[1], noise::max_message_size);
        std::vector<message_t> packets = open_frames(session.server_receive, stream);
        ASSERT_EQ(packets.size(), 1u) << size;
        EXPECT_EQ(packets[0].type, PacketListUsers);
        EXPECT_EQ(packets[0].data, data);
    }
}

TEST(LinkV2Frames, AssemblerRefusesMalformedFramesAndPacketsOverTheLimit) {
    // Frames handed to the assembler are a type byte, a flags byte, then data; every case uses a
    // packet limit of 4 bytes.
    const uint8_t more = link_v2_flag_more;
    struct Case {
        const char *what;
        std::vector<bytes> frames;
    };
    // In the last two cases the data totals 5 and 3 + 2 + 1 = 6 bytes, both over the limit of 4.
    const Case cases[] = {
        {"no flags byte", {{0}}},
        {"unknown flag", {{0, 2, 'x'}}},
        {"type changes within a packet", {{0, more, 'x'}, {4, 0, 'y'}}},
        {"one piece over the limit", {{0, 0, 1, 2, 3, 4, 5}}},
        {"pieces over the limit", {{0, more, 1, 2, 3}, {0, more, 4, 5}, {0, 0, 6}}},
    };
    for (const Case &c : cases) {
        link_v2_assembler assembler;
        message_t packet;
        EXPECT_THROW(
            {
                for (bytes f : c.frames)
                    assembler.add(f, f.size(), 4, packet);
            },
            std::runtime_error)
            << c.what;
    }
    link_v2_assembler assembler;
    message_t packet;
    // Two frames of type 9 carrying 2 + 2 bytes reach the limit of 4 exactly, which is accepted.
    bytes first = {9, more, 1, 2}, last = {9, 0, 3, 4};
    // The more flag on the first frame means no packet is complete yet, so add returns false.
    EXPECT_FALSE(assembler.add(first, first.size(), 4, packet));
    ASSERT_TRUE(assembler.add(last, last.size(), 4, packet));
    EXPECT_EQ(packet.type, PacketListUsers);
    EXPECT_EQ(packet.data, bytes({1, 2, 3, 4}));
}

} // namespace
