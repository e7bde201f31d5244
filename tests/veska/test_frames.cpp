// Frames, IV chaining, requests and answers, over real loopback sockets;
// the log-line builder and the small utilities.
#include "log_helper.h"
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

#include <cstring>
#include <sys/socket.h>

using namespace veska;
using namespace veska_test;

namespace {

// Both ends of each test pair are keyed with this key and the IV below, so the sender's and
// receiver's IV chains start at the same point.
const aes_key_t kat_key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const bytes kat_iv = from_hex("101112131415161718191a1b1c1d1e1f");

// Computed once with an independent AES-GCM implementation (Python
// "cryptography"), key 00..0f, starting IV 10..1f:
// 1. PacketData "veska known answer"; 2. PacketInitConfirm, empty; 3. a
// PacketData "x" whose header bytes 5 to 7 are AA BB CC.
const char *const kat_frames[] = {
    "d79ef7b67db224884aa64dceb24221bc25bea5606394edc0542c732f850f8914e2c9f0aaf2ac57632efa622be5da21cfc93571f3"
    "b2"
    "aac32b74a7",
    "b92bdeeb20a97bbad0a4444d0854eb315a8bad41e6c6300726b68244f507c31a56295c9d8c88bf40",
    "ae080043f31629917ebf5726418377a6fa039302faa75430d8a40cd5667f7aca274a00188bd269e15e",
};

// Reads the raw bytes of frames straight off the socket, bypassing recv_packet, so the receiver's
// IV does not move. It loops until `size` bytes arrive or the peer closes (receive gives 0), and
// then returns the shorter buffer.
bytes receive_bytes(Socket &sock, size_t size) {
    bytes out(size);
    size_t got = 0;
    while (got < size) {
        size_t n = sock.receive(out.data() + got, size - got, 0);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

// Each test gets a fresh socket pair whose two ends are sealed with the same key and IV. What
// `sender` sends, `receiver` can open.
class Frames : public ::testing::Test {
  protected:
    SocketPair pair;
    std::unique_ptr<Connection> sender = keyed_connection(pair.a.release(), kat_key, kat_iv);
    std::unique_ptr<Connection> receiver = keyed_connection(pair.b.release(), kat_key, kat_iv, false);

    // Writes already sealed bytes as they are, so the sender's send_iv is not advanced by them.
    void send_raw(const bytes &frame) { sender->link->sock->send_all(frame.data(), frame.size()); }
};

TEST_F(Frames, MatchKnownAnswersOfAnIndependentImplementation) {
    sender->send_packet(PacketData, text_bytes("veska known answer"));
    sender->send_packet(PacketInitConfirm, bytes());
    // A frame is 24 + payload + 16 bytes, so the first one is 24 + 18 + 16 = 58 and the empty
    // second one is 24 + 0 + 16 = 40.
    EXPECT_EQ(receive_bytes(*receiver->link->sock, 58), from_hex(kat_frames[0]));
    EXPECT_EQ(receive_bytes(*receiver->link->sock, 40), from_hex(kat_frames[1]));
    // Both IVs moved in step: the frame after the two is the third answer.
    memcpy(receiver->link->recv_iv.data(), sender->link->send_iv.data(), 16);
    // The third known answer was sealed with the IV that follows the first two frames. With
    // recv_iv copied from the sender, the receiver now expects exactly that IV.
    send_raw(from_hex(kat_frames[2]));
    message_t third = receiver->recv_packet();
    EXPECT_EQ(third.type, PacketData);
    EXPECT_EQ(third.data, text_bytes("x")); // header bytes 5 to 7 ignored
}

// All three frames are written before any is read. The receiver opens them in order, each with the
// IV left by the one before.
TEST_F(Frames, KnownAnswersDecrypt) {
    for (const char *frame : kat_frames)
        send_raw(from_hex(frame));
    message_t first = receiver->recv_packet();
    EXPECT_EQ(first.type, PacketData);
    EXPECT_EQ(first.data, text_bytes("veska known answer"));
    message_t second = receiver->recv_packet();
    EXPECT_EQ(second.type, PacketInitConfirm);
    EXPECT_TRUE(second.data.empty());
    EXPECT_EQ(receiver->recv_packet().data, text_bytes("x"));
}

// Shutting down the write side makes receive_bytes stop at end of stream, so asking for 1000
// returns exactly what was sent.
TEST_F(Frames, EmptyPayloadIsFortyBytes) {
    sender->send_packet(PacketInitConfirm, bytes());
    sender->link->sock->shut_down(SHUT_WR);
    EXPECT_EQ(receive_bytes(*receiver->link->sock, 1000).size(), 40u);
}

// The IV moves on after each frame, so the second copy is sealed under a different IV and its
// bytes differ.
TEST_F(Frames, IdenticalPacketsDifferOnTheWire) {
    bytes payload = text_bytes("same bytes");
    sender->send_packet(PacketData, payload);
    sender->send_packet(PacketData, payload);
    bytes first = receive_bytes(*receiver->link->sock, 24 + payload.size() + 16);
    bytes second = receive_bytes(*receiver->link->sock, 24 + payload.size() + 16);
    EXPECT_NE(first, second);
}

TEST_F(Frames, PayloadsOfManySizesRoundTrip) {
    // These sizes sit around the 16-byte block boundary, plus one payload of several megabytes
    // with an odd remainder.
    for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(65536), size_t(3 << 20) + 5}) {
        bytes payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + size);
        // The write runs on its own thread because a large frame can fill the socket buffer, and
        // the write would then wait for a reader that has not started yet.
        std::thread writer([&] { sender->send_packet(PacketData, payload); });
        message_t got = receiver->recv_packet();
        writer.join();
        EXPECT_EQ(got.data, payload) << "size " << size;
    }
}

TEST_F(Frames, WrongKeyFailsAuthentication) {
    // Flipping one bit of the receiver's key makes the tag check fail. Crypto++ reports this with
    // the message compared below.
    receiver->link->recv_key[0] ^= 1;
    sender->send_packet(PacketData, text_bytes("secret"));
    try {
        receiver->recv_packet();
        FAIL() << "no exception";
    } catch (const CryptoPP::Exception &e) {
        EXPECT_EQ(std::string(e.what()), "HashVerificationFilter: message hash or MAC not valid");
    }
}

TEST_F(Frames, KeyChangedBetweenFramesIsUsedForTheNextFrame) {
    // Cipher objects live as long as the link; they must never keep a stale key.
    sender->send_packet(PacketData, text_bytes("first"));
    EXPECT_EQ(receiver->recv_packet().data, text_bytes("first"));
    // The key changes after one good frame. The next frame must be opened with the new key, so the
    // receive fails.
    receiver->link->recv_key[0] ^= 1;
    sender->send_packet(PacketData, text_bytes("second"));
    EXPECT_THROW(receiver->recv_packet(), CryptoPP::Exception);
}

TEST_F(Frames, MissedFrameFailsAuthentication) {
    sender->send_packet(PacketData, text_bytes("one"));
    sender->send_packet(PacketData, text_bytes("two"));
    // The receiver's IV still stands at the first frame, so the second frame is opened with the
    // wrong IV and its tag check fails.
    receive_bytes(*receiver->link->sock, 24 + 3 + 16); // the first frame never reaches recv_packet
    EXPECT_THROW(receiver->recv_packet(), CryptoPP::Exception);
}

TEST_F(Frames, PeerClosingMidFrameEndsTheReceive) {
    sender->send_packet(PacketData, text_bytes("cut short"));
    // The frame is 24 + 9 + 16 = 49 bytes. A cut at 10 falls inside the first 24 bytes and a cut
    // at 30 falls inside the payload.
    bytes frame = receive_bytes(*receiver->link->sock, 24 + 9 + 16);
    // Replay the frame cut inside the header, then inside the payload.
    for (size_t cut : {size_t(10), size_t(30)}) {
        SocketPair p;
        // Each cut gets a new pair keyed from the start IV, so the partial frame would otherwise
        // open correctly. The failure comes only from the close.
        auto r = keyed_connection(p.b.release(), kat_key, kat_iv, false);
        p.a->send_all(frame.data(), cut);
        p.a->close();
        try {
            r->recv_packet();
            FAIL() << "no exception at cut " << cut;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Error receiving packet.");
        }
    }
}

TEST_F(Frames, OversizedAnnouncedLengthIsRefusedBeforeReading) {
    // An authentic header announcing 2^31 bytes; nothing follows it.
    bytes header = {0x00, 0x00, 0x00, 0x80, PacketData, 0, 0, 0};
    send_raw(seal(kat_key, kat_iv, header));
    EXPECT_THROW(receiver->recv_packet(), std::runtime_error);
}

// Requests and answers go through a second connection pair so that each
// side can read what the other sent.
TEST_F(Frames, AnswerCompletesItsRequestOnce) {
    bytes request = text_bytes("question");
    bytes got_success, got_failure;
    int successes = 0;
    // send_packet_ack appends a 16-byte id to `request` in place, so the 8 characters grow to 24.
    // The answer is matched to the request by that id.
    sender->send_packet_ack(
        PacketListUsers, request, [&](bytes d) { got_success = d, ++successes; },
        [&](bytes d) { got_failure = d; });
    EXPECT_EQ(request.size(), 8u + 16u);
    message_t arrived = receiver->recv_packet();
    EXPECT_EQ(arrived.data, request);
    bytes id(request.end() - 16, request.end());

    bytes answer = text_bytes("reply");
    // An answer carries its text followed by the request's id. handle_packet matches the id,
    // strips it, and passes only "reply" to the success callback.
    answer.insert(answer.end(), id.begin(), id.end());
    sender->handle_packet(message_t{PacketAckSuccess, answer});
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(got_success, text_bytes("reply"));
    EXPECT_TRUE(got_failure.empty());
    // The entry is gone: a second answer with the same id ends the link.
    EXPECT_THROW(sender->handle_packet(message_t{PacketAckSuccess, answer}), std::runtime_error);
    EXPECT_EQ(successes, 1);
}

TEST_F(Frames, FailureAnswerCallsTheFailureCallback) {
    bytes request;
    bytes got_failure;
    bool failed = false;
    sender->send_packet_ack(
        PacketDelUser, request, [](bytes) {}, [&](bytes d) { got_failure = d, failed = true; });
    bytes answer = text_bytes("refused");
    answer.insert(answer.end(), request.begin(), request.end());
    sender->handle_packet(message_t{PacketAckFailure, answer});
    EXPECT_TRUE(failed);
    EXPECT_EQ(got_failure, text_bytes("refused"));
}

TEST_F(Frames, MalformedPacketsEndTheLink) {
    // Too short to carry a request id; an answer nobody asked for; a close request.
    EXPECT_THROW(receiver->handle_packet(message_t{PacketAckSuccess, bytes(15)}), std::runtime_error);
    EXPECT_THROW(receiver->handle_packet(message_t{PacketAckFailure, bytes(16)}), std::runtime_error);
    EXPECT_THROW(receiver->handle_packet(message_t{PacketCloseRequest, bytes()}), std::runtime_error);
}

TEST_F(Frames, RequestWithoutHandlerIsAnsweredWithFailureAndItsId) {
    for (int type : {int(PacketInitRequest), 77}) {
        bytes id = from_hex("00112233445566778899aabbccddeeff");
        bytes request = text_bytes("payload");
        request.insert(request.end(), id.begin(), id.end());
        // The receiver answers over the pair itself, so the sender reads the failure. Its payload
        // is the 16-byte id alone, without the request's text.
        receiver->handle_packet(message_t{static_cast<link_pkt>(type), request});
        message_t answer = sender->recv_packet();
        EXPECT_EQ(answer.type, PacketAckFailure) << "type " << type;
        EXPECT_EQ(answer.data, id);
    }
}

TEST(LinkState, ObjectsShareOneStateThatCarriesTheIdUntilTheLastGoes) {
    Veska node("", false);
    claimed_link_ids &ids = node_test_access::link_ids(node);
    const uint32_t id = next_test_id();
    // Claiming an id succeeds once. A later claim fails while a Connection or an earlier claim
    // holds it.
    ASSERT_TRUE(ids.claim(id));
    EXPECT_FALSE(ids.claim(id));
    std::weak_ptr<link_state> state;
    {
        Connection first(&node, nullptr, id, true);
        state = first.link;
        EXPECT_FALSE(ids.claim(id));
        // A second link under an id in use is refused.
        EXPECT_THROW(Connection(&node, nullptr, id, true), std::runtime_error);
        {
            // A Connection built from another one shares its link_state rather than claiming the
            // id again.
            Connection copy(&first);
            EXPECT_EQ(copy.link, first.link);
        }
        EXPECT_FALSE(state.expired());
        EXPECT_FALSE(ids.claim(id));
    }
    // The state goes, and the id is released, only when the last object sharing it is destroyed.
    EXPECT_TRUE(state.expired());
    EXPECT_TRUE(ids.empty());
    ASSERT_TRUE(ids.claim(id));
    ids.unclaim(id);
    EXPECT_TRUE(ids.empty());
}

TEST(LinkState, ObjectsDestroyedAtOnceFreeTheStateExactlyOnce) {
    Veska node("", false);
    for (int round = 0; round < 200; ++round) {
        auto *first = new Connection(&node, nullptr, next_test_id(), true);
        auto *second = new Connection(first);
        std::weak_ptr<link_state> state = first->link;
        // The two sharers are destroyed on two threads at once. The 200 rounds give the race many
        // chances, and each round the state must end up freed and the id released.
        std::thread t([second] { delete second; });
        delete first;
        t.join();
        ASSERT_TRUE(state.expired());
        ASSERT_TRUE(node_test_access::link_ids(node).empty());
    }
}

class LogBuilder : public ::testing::Test {
  protected:
    // The buffer is static and shared, so clearing it on both sides keeps one test's text out of
    // the next.
    void SetUp() override { veska_log_helper::_buffer[0] = '\0'; }
    void TearDown() override { veska_log_helper::_buffer[0] = '\0'; }
    static size_t length() { return strlen(veska_log_helper::_buffer); }
};

TEST_F(LogBuilder, AppendsTextNumbersAndIds) {
    user_id_t id{};
    id[0] = 1;
    id[1] = 255;
    // The number is appended as decimal digits. The id is appended as each of its bytes in
    // decimal, each after a space.
    log_helper << "User created(uid: " << uint64_t(42) << id << ")";
    EXPECT_EQ(std::string(veska_log_helper::_buffer),
              "User created(uid: 42 1 255 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0)");
}

TEST_F(LogBuilder, TextStopsAt1024Characters) {
    std::string long_text(1000, 'a');
    // 1000 + 25 = 1025 exceeds 1024, so the whole piece is dropped rather than cut.
    log_helper << long_text.c_str() << "0123456789012345678901234"; // 1025: left out
    EXPECT_EQ(length(), 1000u);
    log_helper << "012345678901234567890123"; // exactly 1024
    EXPECT_EQ(length(), 1024u);
}

TEST_F(LogBuilder, NeverWritesPastTheBuffer) {
    // Fill close to the end with ids, then try every kind of append.
    user_id_t id;
    id.fill(255);
    for (int i = 0; i < 40; ++i)
        log_helper << id;
    EXPECT_LT(length(), veska_log_helper::buffer_size);
    // Every kind of append is tried near the end. The length must stay below buffer_size whatever
    // fits.
    log_helper << uint64_t(18446744073709551615ull) << id << "x";
    EXPECT_LT(length(), veska_log_helper::buffer_size);
    // A number whose digits would not fit is left out entirely.
    memset(veska_log_helper::_buffer, 'a', 2031);
    veska_log_helper::_buffer[2031] = '\0';
    // The largest uint64 has 20 digits, and 2031 + 20 = 2051 does not fit. The 16-digit number
    // below gives 2031 + 16 = 2047, which does.
    log_helper << uint64_t(18446744073709551615ull);
    EXPECT_EQ(length(), 2031u);
    log_helper << uint64_t(1234567890123456ull);
    EXPECT_EQ(length(), 2047u);
}

TEST(Utilities, HexEncode) {
    struct {
        bytes in;
        std::string out;
    } cases[] = {{{}, ""}, {{0x0a}, "0A"}, {{0x00, 0xff, 0x5c}, "00 FF 5C"}};
    for (const auto &c : cases) {
        EXPECT_EQ(hex_encode(c.in), c.out);
        // The vector, string and pointer-with-size forms must all give the same text.
        EXPECT_EQ(hex_encode(std::string(c.in.begin(), c.in.end())), c.out);
        EXPECT_EQ(hex_encode(c.in.data(), c.in.size()), c.out);
    }
}

TEST(Utilities, StringSet) {
    std::string s = "previous";
    const char source[] = {'a', '\0', 'b', 'c'};
    // Exactly `n` bytes are copied, an embedded NUL included, and they replace the earlier
    // contents. A length of zero leaves the string empty.
    string_set(&s, source, 3);
    EXPECT_EQ(s, std::string("a\0b", 3));
    string_set(&s, reinterpret_cast<const unsigned char *>(source), 0);
    EXPECT_TRUE(s.empty());
}

} // namespace
