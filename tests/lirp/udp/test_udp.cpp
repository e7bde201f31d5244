// The UDP transport on loopback against a scripted device: datagram
// boundaries, the receive ring, the address filter, create refusals and the
// device lock.
#include "lirp/device_options.h"
#include "lirp/devudp.h"
#include "lirp/lirp.h"
#include "lirp/ring.h"
#include "lirp/transports.h"
#include "pty_peer.h" // frame(), bytes()
#include "support/log_capture.h"
#include "tovix.h"
#include "udp_peer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A default-constructed options record, passed wherever a test creates the UDP transport directly
// instead of through a URI.
const lirp_device_options_t default_options;

using steady = std::chrono::steady_clock;

// Both indices start at 32768 and the held count is their difference, so equal indices mean an
// empty ring.
TEST(Ring, IndicesStartInTheMiddleAndWrap) {
    auto ring = std::make_unique<lirp_ring_t>();
    lirp_ring::buffer_init(ring.get());
    EXPECT_EQ(ring->read_index, 32768);
    EXPECT_EQ(ring->write_index, 32768);
    EXPECT_EQ(lirp_ring::buffer_size(ring.get()), 0u);

    // Walk the indices round the end of the data area in uneven steps.
    std::vector<uint8_t> in(40000), out(40000);
    uint8_t next = 0;
    // Five rounds of 40000 bytes push 200000 bytes through, carrying the indices past the end of
    // the data area several times. Each round pops in two calls: 12345 bytes, then a request for
    // 40000 that is lowered to the 27655 bytes still held.
    for (int round = 0; round < 5; ++round) {
        for (auto &b : in)
            b = next++;
        ASSERT_EQ(lirp_ring::buffer_push(ring.get(), in.data(), in.size()), result_ok);
        EXPECT_EQ(lirp_ring::buffer_size(ring.get()), in.size());
        size_t n = 12345;
        lirp_ring::buffer_pop(ring.get(), out.data(), &n);
        size_t rest = 40000;
        lirp_ring::buffer_pop(ring.get(), out.data() + 12345, &rest);
        EXPECT_EQ(rest, 40000u - 12345u) << "pop lowers the count to what is held";
        EXPECT_EQ(out, in);
    }
    // 65000 + 536 = 65536 bytes is refused, but 65000 + 535 = 65535 is accepted. The refused push
    // leaves the 65000 in place, which is why the total reads 65535.
    std::vector<uint8_t> big(lirp_ring_capacity);
    EXPECT_EQ(lirp_ring::buffer_push(ring.get(), big.data(), 65000), result_ok);
    EXPECT_EQ(lirp_ring::buffer_push(ring.get(), big.data(), 536), result_error)
        << "a full ring would read as empty";
    EXPECT_EQ(lirp_ring::buffer_push(ring.get(), big.data(), 535), result_ok);
    EXPECT_EQ(lirp_ring::buffer_size(ring.get()), 65535u);
    lirp_ring::buffer_clear(ring.get());
    EXPECT_EQ(lirp_ring::buffer_size(ring.get()), 0u);
}

TEST(UdpCreate, RefusesBadPortsAndHosts) {
    const struct {
        const char *host;
        int port;
        const char *logged;
    } cases[] = {
        {"127.0.0.1", 0, "invalid port 0"},
        {"127.0.0.1", -5, "invalid port -5"},
        {"127.0.0.1", 65536, "invalid port 65536"},
        {"1.2.3", 7, "invalid IPv4 address 1.2.3"},
        {"", 7, "no host given"},
        {"no-such-host.invalid", 7, "cannot resolve host no-such-host.invalid: "},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        EXPECT_EQ(lirp_device_udp_create(c.host, c.port, &default_options), nullptr)
            << c.host << ":" << c.port;
        EXPECT_TRUE(capture.contains(c.logged)) << c.host << ":" << c.port;
    }
    // These URIs parse (port 0 when it is missing, 70000, -3) but the UDP create refuses their
    // ports, so the open reports that the device could not be made.
    for (const char *uri : {"udp://127.0.0.1", "udp://127.0.0.1:70000", "udp://127.0.0.1:-3"}) {
        LogCapture capture;
        EXPECT_EQ(tovix_open_device(uri), result_error) << uri;
        EXPECT_TRUE(capture.contains_ending(L"failed to create udp device")) << uri;
    }
}

// A host name is resolved once, at open, to its IPv4 address.
TEST(UdpCreate, HostNameReachesTheDeviceAtItsAddress) {
    UdpPeer peer;
    const std::string uri = "udp://localhost:" + std::to_string(peer.port());
    lirp_device_t *device = lirp_device_create(uri.c_str());
    ASSERT_NE(device, nullptr) << uri;
    // The request runs on another thread because send_request blocks until the peer answers.
    auto result = std::async(
        std::launch::async, [&] { return lirp_device_send_request(device, "test", nullptr, 0, nullptr, 0); });
    std::string datagram;
    ASSERT_TRUE(peer.receive(&datagram));
    EXPECT_EQ(datagram, "test");
    // The bare code "test" is the whole answer this exchange waits for.
    peer.reply("test");
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(lirp_device_destroy(&device), result_ok);
}

// Each test gets its own peer and device. response holds 72 bytes, the largest payload any test
// reads (ginf).
class UdpProtocol : public testing::Test {
  protected:
    void SetUp() override {
        // peer is a member built before SetUp runs, so its port already exists for uri().
        device = lirp_device_create(peer.uri().c_str());
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override { EXPECT_EQ(lirp_device_destroy(&device), result_ok); }
    std::future<int> request(const char *code, const std::string &payload, uint8_t *response,
                             uint8_t response_len) {
        // [=] copies payload into the lambda, so the string outlives the caller's argument while
        // the async call runs.
        return std::async(std::launch::async, [=] {
            return lirp_device_send_request(device, code, reinterpret_cast<const uint8_t *>(payload.data()),
                                            static_cast<uint8_t>(payload.size()), response, response_len);
        });
    }
    // If nothing arrives within the peer's wait, the test is marked failed and an empty string
    // comes back.
    std::string next() {
        std::string datagram;
        EXPECT_TRUE(peer.receive(&datagram));
        return datagram;
    }

    UdpPeer peer;
    lirp_device_t *device = nullptr;
    uint8_t response[72] = {};
};

TEST_F(UdpProtocol, RequestLeavesAsCodePayloadAndCrcDatagrams) {
    auto result = request("test", bytes({0x01, 0x02}), nullptr, 0);
    EXPECT_EQ(next(), "test");
    EXPECT_EQ(next(), bytes({0x01, 0x02}));
    // A payload is followed by its CRC as a third datagram. With an empty payload only the code
    // goes out: the drain at the end finds nothing more sent.
    EXPECT_EQ(next(), bytes({0x81, 0xE1}));
    peer.reply("test");
    EXPECT_EQ(result.get(), result_ok);

    result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    peer.reply(frame("gcha", std::string(16, '\x05')));
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(peer.drain(), "");
}

TEST_F(UdpProtocol, ResponsesMayBeSplitOrJoinedAcrossDatagrams) {
    // Two distinct payloads, so the checks can tell which answer filled response.
    const std::string first = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const std::string second = bytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    // One byte per datagram, zero lead-in included.
    auto result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    // Three zero bytes and then the frame, each byte in its own datagram: the leading zeros are
    // skipped and the frame is assembled across 3 + frame-length datagrams.
    for (char c : std::string(3, '\0') + frame("gcha", first))
        peer.reply(std::string(1, c));
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(response), 16), first);

    // Two whole answers in one datagram: the second is left over, and a
    // left-over answer never serves the next request.
    result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    peer.reply(frame("gcha", first) + frame("gcha", second));
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(response), 16), first);
    result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    // The reply repeats first. Had the left-over second been used, the check below would see
    // nines.
    peer.reply(frame("gcha", first));
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(response), 16), first);
}

TEST_F(UdpProtocol, SplitAnswersStayCorrectAfterTheRingIndicesWrap) {
    // 500 identity answers of 78 bytes: about 39000 bytes through the ring,
    // each cut into uneven datagrams.
    for (int round = 0; round < 500; ++round) {
        // The payload changes every round (round*7 + i), so stale bytes from an earlier round
        // would not match.
        std::string payload(72, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(round * 7 + i);
        const std::string answer = frame("ginf", payload);
        auto result = request("ginf", "", response, 72);
        ASSERT_EQ(next(), "ginf");
        // cut1 runs from 1 to 5 and cut2 from 30 to 69, which always gives three non-empty pieces.
        // For round 3 that is 4, 29 and 45 bytes of the 78.
        const size_t cut1 = 1 + round % 5, cut2 = 30 + round % 40;
        peer.reply(answer.substr(0, cut1));
        peer.reply(answer.substr(cut1, cut2 - cut1));
        peer.reply(answer.substr(cut2));
        ASSERT_EQ(result.get(), result_ok) << round;
        ASSERT_EQ(std::string(reinterpret_cast<char *>(response), 72), payload) << round;
    }
}

TEST_F(UdpProtocol, DatagramLimitIsTenThousandBytes) {
    auto result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    std::string fits = frame("gcha", std::string(16, '\x07'));
    fits.resize(10000, '\0'); // the zeros are lead-in of the next exchange
    peer.reply(fits);
    EXPECT_EQ(result.get(), result_ok);

    LogCapture capture;
    result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    // One byte over the 10000-byte limit fails the request and logs the overflow.
    peer.reply(std::string(10001, 'g'));
    EXPECT_EQ(result.get(), result_error);
    EXPECT_TRUE(capture.contains_ending(L"too many data received from socket"));
}

TEST_F(UdpProtocol, DatagramsFromOtherAddressesAreIgnored) {
    UdpPeer stranger("127.0.0.2");
    auto result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    stranger.send_to(peer.client(), frame("gcha", std::string(16, 'X')));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.reply(frame("gcha", std::string(16, 'R')));
    EXPECT_EQ(result.get(), result_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(response), 16), std::string(16, 'R'));
}

TEST_F(UdpProtocol, ErrorAnswerResynchronisesWithOneDatagramOfZeros) {
    LogCapture capture;
    auto result = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    peer.reply("errd");
    // After the "errd" answer the library sends 64 zero bytes in one datagram, and a single zero
    // back ends the resynchronisation. The request itself still reports an error.
    EXPECT_EQ(next(), std::string(64, '\0'));
    peer.reply(std::string(1, '\0'));
    EXPECT_EQ(result.get(), result_error);
    EXPECT_TRUE(capture.contains_ending(L"Response 'errd' received"));
    EXPECT_TRUE(capture.contains_ending(L"zerosync: got a zero, done"));
}

// Neither datagrams from another address nor empty ones restart the 3 s wait.
// The device lock, with real threads: one exchange at a time, and a destroy
// that waits for the exchange in flight before the transport goes.
TEST_F(UdpProtocol, SecondRequestWaitsForTheFirst) {
    auto first = request("gcha", "", response, 16);
    EXPECT_EQ(next(), "gcha");
    auto second = request("test", "", nullptr, 0);
    std::string datagram;
    // For 300 ms no datagram leaves and the second future is not ready, so the second exchange is
    // held until the first is answered.
    EXPECT_FALSE(peer.receive(&datagram, 300))
        << "the second request went out during the first: " << datagram;
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    peer.reply(frame("gcha", std::string(16, '\x05')));
    EXPECT_EQ(first.get(), result_ok);
    EXPECT_EQ(next(), "test");
    peer.reply("test");
    EXPECT_EQ(second.get(), result_ok);
}

TEST(DeviceLock, DestroyWaitsForTheRequestInFlight) {
    UdpPeer peer;
    lirp_device_t *device = lirp_device_create(peer.uri().c_str());
    ASSERT_NE(device, nullptr);
    auto in_flight = std::async(
        std::launch::async, [&] { return lirp_device_send_request(device, "test", nullptr, 0, nullptr, 0); });
    std::string datagram;
    ASSERT_TRUE(peer.receive(&datagram));
    std::atomic<bool> answered{false};
    // Destroy gets its own copy of the pointer to clear, so the in-flight call's device variable
    // is not nulled under it.
    lirp_device_t *closing_ref = device;
    auto closing = std::async(std::launch::async, [&] {
        int result = lirp_device_destroy(&closing_ref);
        return std::make_pair(result, answered.load());
    });
    // Destroy is still blocked 300 ms later, while the request has had no answer.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Set before the reply, so a destroy that returned early would record false.
    answered = true;
    peer.reply("test");
    EXPECT_EQ(in_flight.get(), result_ok) << "the request finished on a live transport";
    auto closed = closing.get();
    EXPECT_EQ(closed.first, result_ok);
    EXPECT_TRUE(closed.second) << "destroy returned before the answer came";
    EXPECT_EQ(closing_ref, nullptr);
}

TEST(UdpRead, StrangersAndEmptyDatagramsCannotStretchTheWait) {
    UdpPeer device, stranger("127.0.0.2");
    void *transport = lirp_device_udp_create("127.0.0.1", device.port(), &default_options);
    ASSERT_NE(transport, nullptr);
    // The direct create returns the transport record as void *, and the port calls take it in its
    // own type.
    auto *record = static_cast<lirp_udp_device_t *>(transport);
    // Learn the library's address from one datagram.
    size_t one = 1;
    // One datagram out lets the peer learn the library's address, which reply and send_to need.
    ASSERT_EQ(lirp_udp_port_write(reinterpret_cast<const uint8_t *>("x"), &one, record), result_ok);
    std::string datagram;
    ASSERT_TRUE(device.receive(&datagram));

    std::atomic<bool> stop{false};
    // Every 400 ms a stranger datagram and an empty one from the real device arrive. The read must
    // still end in about 3 s (between 2.9 and 3.5), so neither kind restarts the wait.
    std::thread chatter([&] {
        while (!stop) {
            stranger.send_to(device.client(), "noise");
            device.reply("");
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    LogCapture capture;
    // As large as the datagram limit tested above.
    uint8_t buffer[10000];
    size_t size = sizeof buffer;
    auto start = steady::now();
    EXPECT_EQ(lirp_read_udp_port(buffer, &size, record), result_timeout);
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 3.5);
    EXPECT_TRUE(capture.contains_ending(L"unable to read socket, error 11"));
    stop = true;
    // The chatter thread is joined before the transport is destroyed, so it stops sending first.
    chatter.join();
    EXPECT_EQ(lirp_device_udp_destroy(&transport), result_ok);
    EXPECT_EQ(transport, nullptr);
}

} // namespace
