// Network devices against a real secure link server node on loopback.
#include "lirp/device_options.h"
#include "lirp/transports.h"
#include "net/serial_number.h"
#include "support/log_capture.h"
#include "tovix.h"
#include "zemra_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Shared, default-constructed options for the tests that create a device directly rather than
// through a URI.
const lirp_device_options_t default_options;

using namespace adapter_messages;

// A TCP socket listening on the link's port at ip, which never answers what it accepts; -1 on failure.
int listen_on_link_port(const char *ip) {
    // The check fd < 0 comes first, so bind is never called on -1. A pending connection waits in
    // the backlog of 1 until accepted, so a client's connect succeeds and it then hangs on the
    // link's first exchange.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(veska::node_port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The path is read as hexadecimal: "10" is 16, "0x1F" is 31, and "ffffffff" is the largest serial.
// The open message is a header alone, carrying the serial.
TEST_F(Zemra, PathIsTheHexadecimalSerialNumber) {
    struct {
        std::string uri;
        uint32_t serial;
    } cases[] = {{"ze-mra://127.0.0.1/10", 0x10},
                 {"ze-mra://127.0.0.1/0x1F", 31},
                 {"ze-mra://127.0.0.1/ffffffff", 0xFFFFFFFF}};
    for (const auto &c : cases) {
        int handle = tovix_open_device(c.uri.c_str());
        ASSERT_GE(handle, 0) << c.uri;
        // of_type collects what the fake adapter received of one type; back() is this iteration's
        // open, since every iteration opens again.
        auto opens = of_type(open_device_type);
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens.back().bytes.size(), header_size);
        EXPECT_EQ(serial_of(opens.back().bytes), c.serial) << c.uri;
        EXPECT_EQ(tovix_close_device(&handle), result_ok);
    }
}

// Only one to eight hexadecimal digits name a device: anything else is
// refused before the adapter hears of it, never read as serial 0 or a prefix.
TEST_F(Zemra, PathThatIsNoSerialNumberIsRefused) {
    // Refused cases include empty, non-hex, trailing junk, a prefix with no digits, a doubled
    // prefix, nine digits even when the value would fit, signs, spaces, a trailing slash, doubled
    // slashes and a decimal point.
    for (const char *path : {"", "zz", "57zz", "0x", "0x0x1", "100000000", "000000001", "-1", "+1", " 1",
                             "1 ", "12345678/", "/", "//1", "0x-1", "1.0"}) {
        LogCapture capture;
        EXPECT_EQ(open(path), result_error) << path;
        // Each path is ASCII, so widening char by char gives the exact text the log must end with.
        EXPECT_TRUE(capture.contains_ending(L"invalid serial number \"" +
                                            std::wstring(path, path + strlen(path)) +
                                            L"\": expected 1 to 8 hexadecimal digits"))
            << path;
    }
    EXPECT_TRUE(adapter.received().empty());
}

// A single leading slash, a 0x or 0X prefix, mixed case, and leading zeros up to eight digits in
// all are accepted; the initial 7 shows that even "0" is actually written.
TEST(SerialNumber, OneToEightHexadecimalDigits) {
    const struct {
        const char *path;
        uint32_t serial;
    } cases[] = {{"0", 0},       {"1234", 0x1234},         {"/1234", 0x1234}, {"0xABCdef12", 0xABCDEF12},
                 {"0X1f", 0x1F}, {"ffffffff", 0xFFFFFFFF}, {"00000001", 1}};
    for (const auto &c : cases) {
        uint32_t serial = 7;
        EXPECT_TRUE(parse_serial_number(c.path, &serial)) << c.path;
        EXPECT_EQ(serial, c.serial) << c.path;
    }
}

TEST_F(Zemra, RequestMessageLayout) {
    // A device is created directly with serial text "C0FFEE", and the whole request it sends is
    // then compared byte for byte.
    void *device = lirp_device_zemra_create("127.0.0.1", "C0FFEE", &default_options);
    ASSERT_NE(device, nullptr);
    const uint8_t payload[3] = {7, 8, 9};
    uint8_t response[16];
    ASSERT_EQ(lirp_device_zemra_send_request(device, "abcd", payload, 3, response, 16), result_ok);
    auto requests = of_type(device_request_type);
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<uint8_t> expected{0, 0, 0, 2, 0, 0, 0,   3,   0,   0,   0, 0, 0, 0xC0, 0xFF, 0xEE, 0, 0,
                                        0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 16,   7,    8,    9};
    EXPECT_EQ(requests[0].bytes, expected);
    EXPECT_EQ(response[0], 0xEE);
    ASSERT_EQ(lirp_device_zemra_destroy(&device), result_ok);
    // destroy takes the pointer by address and sets it to nullptr, so it cannot be used again.
    EXPECT_EQ(device, nullptr);
}

TEST_F(Zemra, AdapterRefusingTheOpenFailsIt) {
    // Every message is answered with a refusal of the serial that message carried, so the open
    // fails and the library must end the link.
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        return std::vector<std::vector<uint8_t>>{encode_open_reply(serial_of(m), false)};
    });
    LogCapture capture;
    EXPECT_EQ(open("42"), result_error);
    EXPECT_TRUE(capture.contains_ending(L"server failed to open device with serial 42!"));
    EXPECT_TRUE(capture.contains_ending(L"failed to create zemra device"));
    EXPECT_TRUE(adapter.wait_for_disconnects(1)); // the link is ended
}

// An open reply is the header and the result, nothing more: a longer one
// (here a refusal) is not the answer, and the reply that follows is.
TEST_F(Zemra, OpenReplyOfAnotherSizeIsNotTheAnswer) {
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        // The refusal is padded to 1000 bytes, which the log reports against the expected length;
        // since it is skipped, the open succeeds with the second reply.
        std::vector<uint8_t> longer = encode_open_reply(serial_of(m), false);
        longer.resize(1000, 0);
        return std::vector<std::vector<uint8_t>>{longer, encode_open_reply(serial_of(m), true)};
    });
    LogCapture capture;
    int handle = open("43");
    EXPECT_GE(handle, 0);
    EXPECT_TRUE(capture.contains("open reply is 1000 bytes long, 28 expected"));
    // The standard responder is restored so that the close is answered normally.
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, AdapterResultCodesPassThrough) {
    int handle = open("5");
    ASSERT_GE(handle, 0);
    struct {
        int32_t adapter_result;
        int expected;
    } cases[] = {{-4, result_nodevice}, {-3, result_value_error}, {-5, result_timeout}, {-1, result_error}};
    for (const auto &c : cases) {
        const int32_t adapter_result = c.adapter_result;
        // The code is captured by value, so the stored responder depends on no loop variable.
        adapter.set_responder([adapter_result](uint32_t, const std::vector<uint8_t> &m) {
            return std::vector<std::vector<uint8_t>>{
                FakeAdapter::reply(5, adapter_result, std::vector<uint8_t>(response_length_of(m), 0x5A))};
        });
        channel_for_line_t line;
        memset(&line, 0, sizeof line);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), c.expected);
        EXPECT_EQ(line.ModuleNumber, 0) << "the export leaves its record alone on failure";
    }
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

// Unlike the exported call in the previous test, the transport call copies the reply's bytes into
// the buffer even when the result is -3.
TEST_F(Zemra, FailedResultStillOverwritesTheTransportBuffer) {
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        // Opens and closes get the standard reply, so only device requests fail.
        if (type_of(m) != device_request_type) return FakeAdapter::standard_reply(0, m);
        return std::vector<std::vector<uint8_t>>{FakeAdapter::reply(5, -3, std::vector<uint8_t>(16, 0x5A))};
    });
    void *device = lirp_device_zemra_create("127.0.0.1", "5", &default_options);
    ASSERT_NE(device, nullptr);
    uint8_t response[16] = {};
    EXPECT_EQ(lirp_device_zemra_send_request(device, "gcha", nullptr, 0, response, 16), result_value_error);
    EXPECT_EQ(response[15], 0x5A);
    EXPECT_EQ(lirp_device_zemra_destroy(&device), result_ok);
}

// Each bad message is sent before the correct reply; the call must log it as dropped and take the
// next one. The record is filled with 0xCC, so only the real reply can make it 6.
TEST_F(Zemra, RepliesThatDoNotFitTheRequestAreDroppedNeverTaken) {
    int handle = open("6");
    ASSERT_GE(handle, 0);
    const std::vector<std::vector<uint8_t>> foreign{
        FakeAdapter::reply(6, 0, std::vector<uint8_t>(15, 1)),    // one response byte short
        FakeAdapter::reply(6, 0, std::vector<uint8_t>(17, 1)),    // one too many
        std::vector<uint8_t>{0, 0, 0, 2, 0, 0},                   // shorter than a header
        FakeAdapter::reply(0x66, 0, std::vector<uint8_t>(16, 1)), // another serial number
        [] {
            auto r = FakeAdapter::reply(6, 0, std::vector<uint8_t>(16, 1));
            // Only the type field changes, so header length and serial still match the request.
            put_be32(&r[type_offset], 4); // not a device reply
            return r;
        }()};
    for (const auto &bad : foreign) {
        adapter.set_responder([bad](uint32_t, const std::vector<uint8_t> &m) {
            return std::vector<std::vector<uint8_t>>{bad, FakeAdapter::standard_reply(0, m)[0]};
        });
        LogCapture capture;
        channel_for_line_t line;
        memset(&line, 0xCC, sizeof line);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_ok);
        EXPECT_EQ(line.ModuleNumber, 6) << "the foreign message is not the answer";
        EXPECT_TRUE(capture.contains("dropped"));
    }
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, ReplyOfAnotherVersionIsDroppedAndTheRequestKeepsWaiting) {
    int handle = open("7");
    ASSERT_GE(handle, 0);
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        // The version field is set to 3, and then a 2-byte message follows; both are logged and
        // dropped before the correct reply is taken.
        auto wrong = FakeAdapter::reply(7, 0, std::vector<uint8_t>(16, 0x33));
        put_be32(&wrong[version_offset], 3);
        return std::vector<std::vector<uint8_t>>{wrong, std::vector<uint8_t>{0, 0},
                                                 FakeAdapter::standard_reply(0, m)[0]};
    });
    LogCapture capture;
    channel_for_line_t line{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_ok);
    EXPECT_EQ(line.ModuleNumber, 7);
    EXPECT_TRUE(capture.contains_ending(
        L"3 protocol is not compatible with this implementation - only 2 protocol is supported"));
    EXPECT_TRUE(capture.contains_ending(L"message is 2 bytes long - we need the command code at least"));
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, LinkLostWhileWaitingFailsAtOnceAndAfterwards) {
    int handle = open("8");
    ASSERT_GE(handle, 0);
    veska::Veska *server = &adapter.node();
    // The one request's handler sets it before the request fails (a failure
    // that reaches this thread through the network, which orders nothing).
    std::mutex ender_mutex;
    std::thread ender;
    // Nothing is answered; instead a thread ends the link 100 ms later, and the waiting request
    // must then fail well within 5 s rather than wait out its timeout.
    adapter.set_responder([server, &ender, &ender_mutex](uint32_t id, const std::vector<uint8_t> &) {
        std::lock_guard<std::mutex> lock(ender_mutex);
        ender = std::thread([server, id] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server->disconnect(id);
        });
        return std::vector<std::vector<uint8_t>>{};
    });
    channel_for_line_t line{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // After the loss, the next call must fail without sending, so the count of requests is taken
    // first.
    size_t requests_before = of_type(device_request_type).size();
    EXPECT_EQ(tovix_get_channel_for_line_b(handle, &line), result_error);
    EXPECT_EQ(of_type(device_request_type).size(), requests_before) << "nothing is sent on a lost link";
    EXPECT_EQ(tovix_close_device(&handle), result_error) << "the close message cannot be sent";
    std::lock_guard<std::mutex> lock(ender_mutex);
    ender.join();
}

TEST_F(Zemra, TwoDevicesNeverSeeEachOthersReplies) {
    int first = open("11"), second = open("22");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<int> mismatches{0};
    // Each thread runs 200 requests; a failed call or a wrong module counts as a mismatch, so a
    // reply taken by the other device shows up here.
    auto run = [&](int handle, uint8_t expected) {
        for (int i = 0; i < 200; ++i) {
            channel_for_line_t line{};
            if (tovix_get_channel_for_line_a(handle, &line) != result_ok || line.ModuleNumber != expected)
                ++mismatches;
        }
    };
    // "11" and "22" are hex serials, and the standard replies here give 0x11 and 0x22 as the
    // module.
    std::thread a(run, first, 0x11), b(run, second, 0x22);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
    auto opens = of_type(open_device_type);
    ASSERT_EQ(opens.size(), 2u);
    // Each device has its own link, as the two different connection ids show.
    EXPECT_NE(opens[0].connection_id, opens[1].connection_id);
    EXPECT_EQ(tovix_close_device(&first), result_ok);
    EXPECT_EQ(tovix_close_device(&second), result_ok);
}

TEST_F(Zemra, CloseSendsTheCloseMessageAndEndsTheLink) {
    int handle = open("ABC");
    ASSERT_GE(handle, 0);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
    auto closes = of_type(close_device_type);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].bytes.size(), header_size);
    // "ABC" is serial 0xABC; the close message, like the open, is a header alone.
    EXPECT_EQ(serial_of(closes[0].bytes), 0xABCu);
    EXPECT_TRUE(adapter.wait_for_disconnects(1));
    // The link that ends is the one that carried the close.
    EXPECT_EQ(adapter.disconnects()[0], closes[0].connection_id);
}

// Answers "gcha" with line A (0xAA bytes) and "gchb" with line B (0xBB).
std::vector<uint8_t> line_reply(const std::vector<uint8_t> &request) {
    device_request_t decoded{};
    decode_device_request(request, &decoded);
    // The fourth character of the code tells the requests apart: 'a' means line A, anything else
    // line B. The reply holds exactly the number of bytes requested.
    const uint8_t fill = decoded.code[3] == 'a' ? 0xAA : 0xBB;
    return FakeAdapter::reply(decoded.serial, 0, std::vector<uint8_t>(decoded.response_length, fill));
}

TEST_F(Zemra, ExtraRepliesNeverShiftTheAnswers) {
    int handle = open("5");
    ASSERT_GE(handle, 0);
    veska::Veska *server = &adapter.node();
    std::mutex repeaters_mutex;
    // The repeater threads are kept and joined once the responder is replaced, so none is left
    // running when the test ends.
    std::vector<std::thread> repeaters;
    // Each request is answered, then the same answer comes once more, late,
    // while no request waits.
    adapter.set_responder([&](uint32_t id, const std::vector<uint8_t> &m) {
        if (type_of(m) != device_request_type) return FakeAdapter::standard_reply(id, m);
        std::vector<uint8_t> answer = line_reply(m);
        std::lock_guard<std::mutex> lock(repeaters_mutex);
        // The answer is captured by value because the thread outlives this call. The copy arrives
        // 20 ms later, during the 100 ms pause, when no request is waiting; it must be discarded,
        // or line B would read 0xAA.
        repeaters.emplace_back([server, id, answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            server->send_data(id, answer);
        });
        return std::vector<std::vector<uint8_t>>{answer};
    });
    LogCapture capture;
    for (int i = 0; i < 5; ++i) {
        channel_for_line_t a{}, b{};
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &a), result_ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(tovix_get_channel_for_line_b(handle, &b), result_ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(a.ModuleNumber, 0xAA) << "get a answered with line B's reply";
        EXPECT_EQ(b.ModuleNumber, 0xBB) << "get b answered with line A's reply";
    }
    EXPECT_TRUE(capture.contains("no request is waiting for it"));
    adapter.set_responder(FakeAdapter::standard_reply);
    {
        std::lock_guard<std::mutex> lock(repeaters_mutex);
        // Joining before the second part makes sure no late copy from the first part arrives
        // during it.
        for (std::thread &t : repeaters)
            t.join();
    }

    // An unsolicited reply between two requests, and one for another serial
    // number before the answer.
    adapter.set_responder([](uint32_t id, const std::vector<uint8_t> &m) {
        if (type_of(m) != device_request_type) return FakeAdapter::standard_reply(id, m);
        return std::vector<std::vector<uint8_t>>{FakeAdapter::reply(0x55, 0, std::vector<uint8_t>(16, 0x11)),
                                                 line_reply(m)};
    });
    // A reply for serial 5 is sent on the open's link before any request is made, and the pause
    // lets it arrive and be dropped; each request then gets a reply for serial 0x55 before its
    // own.
    server->send_data(of_type(open_device_type).back().connection_id,
                      FakeAdapter::reply(5, 0, std::vector<uint8_t>(16, 0x22)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel_for_line_t a{}, b{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &a), result_ok);
    EXPECT_EQ(tovix_get_channel_for_line_b(handle, &b), result_ok);
    EXPECT_EQ(a.ModuleNumber, 0xAA);
    EXPECT_EQ(b.ModuleNumber, 0xBB);
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, ResultCodesOutsideTheTableAreErrors) {
    int handle = open("5");
    ASSERT_GE(handle, 0);
    // These codes are outside the mapping; each must give result_error, leave the record's 0xCC
    // untouched, and be logged by its number.
    const int32_t foreign[] = {1, 2, 4, -2, -6, 100, INT32_MAX, INT32_MIN};
    for (int32_t code : foreign) {
        adapter.set_responder([code](uint32_t id, const std::vector<uint8_t> &m) {
            if (type_of(m) != device_request_type) return FakeAdapter::standard_reply(id, m);
            return std::vector<std::vector<uint8_t>>{
                FakeAdapter::reply(5, code, std::vector<uint8_t>(16, 0x5A))};
        });
        LogCapture capture;
        channel_for_line_t line;
        memset(&line, 0xCC, sizeof line);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_error) << code;
        EXPECT_EQ(line.ModuleNumber, 0xCC) << code;
        EXPECT_TRUE(capture.contains("unknown result code " + std::to_string(code))) << code;
    }
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, SilentHandshakeElsewhereStallsNoOtherDevice) {
    int busy = open("5");
    ASSERT_GE(busy, 0);
    // 127.0.0.2 accepts and never answers.
    int silent = listen_on_link_port("127.0.0.2");
    ASSERT_GE(silent, 0);
    // stuck_result stays 1 as long as that open has not returned.
    std::atomic<int> stuck_result{1};
    std::thread stuck([&] { stuck_result = tovix_open_device("ze-mra://127.0.0.2/5"); });
    pollfd pending{silent, POLLIN, 0};
    // poll waits up to 5 s for the stuck open's connection to be pending; accepting it and then
    // pausing for 200 ms leaves the open stuck in its handshake.
    ASSERT_EQ(poll(&pending, 1, 5000), 1);
    int accepted = accept(silent, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the handshake waits now

    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        channel_for_line_t line{};
        EXPECT_EQ(tovix_get_channel_for_line_a(busy, &line), result_ok);
        slowest = std::max(slowest,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Requests on the busy device, and below a new open, must each finish within 0.5 s, so the
    // stuck handshake holds nothing the others need.
    EXPECT_LT(slowest, 0.5);
    auto start = std::chrono::steady_clock::now();
    int second = open("6");
    EXPECT_GE(second, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    EXPECT_EQ(stuck_result.load(), 1) << "the silent handshake is still waiting";

    // Shutting the connection down makes the blocked open fail, so the join below returns.
    shutdown(accepted, SHUT_RDWR); // ends the stuck open
    stuck.join();
    close(accepted);
    close(silent);
    EXPECT_EQ(stuck_result.load(), result_error);
    EXPECT_EQ(tovix_close_device(&busy), result_ok);
    EXPECT_EQ(tovix_close_device(&second), result_ok);
}

// timeout=MS bounds each reply and the opening of the link.
TEST_F(Zemra, TimeoutParameterBoundsRepliesAndTheOpening) {
    // The timeout is given in the URI's query in milliseconds. The responder stays silent, so the
    // request ends with result_timeout well under 3 s.
    int handle = tovix_open_device("ze-mra://127.0.0.1/9?timeout=500");
    ASSERT_GE(handle, 0);
    adapter.set_responder(
        [](uint32_t, const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{}; });
    channel_for_line_t line{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_timeout);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    tovix_close_device(&handle);

    // 127.0.0.2 accepts the link and never answers the initial exchange.
    int silent = listen_on_link_port("127.0.0.2");
    ASSERT_GE(silent, 0);
    start = std::chrono::steady_clock::now();
    // The listener never accepts, but the pending connection still lets the connect succeed; 300
    // ms then bounds the wait for the first exchange.
    EXPECT_EQ(tovix_open_device("ze-mra://127.0.0.2/5?timeout=300"), result_error);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    close(silent);
}

TEST(ZemraWithoutAdapter, NothingListeningFailsTheOpen) {
    // Without the fixture no fake adapter is started, so the open has nothing to connect to and
    // fails.
    EXPECT_EQ(tovix_open_device("ze-mra://127.0.0.1/1"), result_error);
}

} // namespace
