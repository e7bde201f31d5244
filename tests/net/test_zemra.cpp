// Network devices against a real secure link server node on loopback.
#include "zemra_fixture.h"
#include "lirp/transports.h"
#include "net/serial_number.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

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
        auto opens = of_type(1);
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens.back().bytes.size(), 24u);
        EXPECT_EQ(be32(opens.back().bytes, 12), c.serial) << c.uri;
        EXPECT_EQ(tovix_close_device(&handle), result_ok);
    }
}

// Only one to eight hexadecimal digits name a device: anything else is
// refused before the adapter hears of it, never read as serial 0 or a prefix.
TEST_F(Zemra, PathThatIsNoSerialNumberIsRefused) {
    for (const char *path : {"", "zz", "57zz", "0x", "0x0x1", "100000000", "000000001", "-1", "+1", " 1", "1 ",
                             "12345678/", "/", "//1", "0x-1", "1.0"}) {
        LogCapture capture;
        EXPECT_EQ(open(path), result_error) << path;
        EXPECT_TRUE(capture.contains_ending(L"invalid serial number \"" + std::wstring(path, path + strlen(path)) +
                                            L"\": expected 1 to 8 hexadecimal digits"))
            << path;
    }
    EXPECT_TRUE(adapter.received().empty());
}

TEST(SerialNumber, OneToEightHexadecimalDigits) {
    const struct {
        const char *path;
        uint32_t serial;
    } cases[] = {{"0", 0}, {"1234", 0x1234}, {"/1234", 0x1234}, {"0xABCdef12", 0xABCDEF12},
                 {"0X1f", 0x1F}, {"ffffffff", 0xFFFFFFFF}, {"00000001", 1}};
    for (const auto &c : cases) {
        uint32_t serial = 7;
        EXPECT_TRUE(parse_serial_number(c.path, &serial)) << c.path;
        EXPECT_EQ(serial, c.serial) << c.path;
    }
}

TEST_F(Zemra, RequestMessageLayout) {
    void *device = lirp_device_zemra_create("127.0.0.1", "C0FFEE");
    ASSERT_NE(device, nullptr);
    const uint8_t payload[3] = {7, 8, 9};
    uint8_t response[16];
    ASSERT_EQ(lirp_device_zemra_send_request(device, "abcd", payload, 3, response, 16), result_ok);
    auto requests = of_type(3);
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<uint8_t> expected{0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xEE, 0, 0,
                                        0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 16, 7, 8, 9};
    EXPECT_EQ(requests[0].bytes, expected);
    EXPECT_EQ(response[0], 0xEE);
    ASSERT_EQ(lirp_device_zemra_destroy(&device), result_ok);
    EXPECT_EQ(device, nullptr);
}

TEST_F(Zemra, AdapterRefusingTheOpenFailsIt) {
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        std::vector<uint8_t> refused(28, 0);
        std::copy(m.begin(), m.begin() + 24, refused.begin());
        return std::vector<std::vector<uint8_t>>{refused};
    });
    LogCapture capture;
    EXPECT_EQ(open("42"), result_error);
    EXPECT_TRUE(capture.contains_ending(L"server failed to open device with serial 42!"));
    EXPECT_TRUE(capture.contains_ending(L"failed to create zemra device"));
    EXPECT_TRUE(adapter.wait_for_disconnects(1)); // the link is ended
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
        adapter.set_responder([adapter_result](uint32_t, const std::vector<uint8_t> &m) {
            return std::vector<std::vector<uint8_t>>{
                FakeAdapter::reply(5, adapter_result, std::vector<uint8_t>(be32(m, 28), 0x5A))};
        });
        channel_for_line_t line;
        memset(&line, 0, sizeof line);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), c.expected);
        EXPECT_EQ(line.ModuleNumber, 0) << "the export leaves its record alone on failure";
    }
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, FailedResultStillOverwritesTheTransportBuffer) {
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        if (be32(m, 4) != 3) return FakeAdapter::standard_reply(0, m);
        return std::vector<std::vector<uint8_t>>{FakeAdapter::reply(5, -3, std::vector<uint8_t>(16, 0x5A))};
    });
    void *device = lirp_device_zemra_create("127.0.0.1", "5");
    ASSERT_NE(device, nullptr);
    uint8_t response[16] = {};
    EXPECT_EQ(lirp_device_zemra_send_request(device, "gcha", nullptr, 0, response, 16), result_value_error);
    EXPECT_EQ(response[15], 0x5A);
    EXPECT_EQ(lirp_device_zemra_destroy(&device), result_ok);
}

TEST_F(Zemra, MalformedRepliesAreErrors) {
    int handle = open("6");
    ASSERT_GE(handle, 0);
    const std::vector<std::vector<uint8_t>> replies{
        FakeAdapter::reply(6, 0, std::vector<uint8_t>(15, 1)), // one response byte short
        std::vector<uint8_t>{0, 0, 0, 2, 0, 0},                // shorter than a header
        [] {
            auto r = FakeAdapter::reply(6, 0, std::vector<uint8_t>(16, 1));
            r[7] = 4; // not a device reply
            return r;
        }()};
    for (const auto &bad : replies) {
        adapter.set_responder(
            [bad](uint32_t, const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{bad}; });
        channel_for_line_t line;
        memset(&line, 0xCC, sizeof line);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_error);
        EXPECT_EQ(line.ModuleNumber, 0xCC);
    }
    adapter.set_responder(FakeAdapter::standard_reply);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(Zemra, ReplyOfAnotherVersionIsDroppedAndTheRequestKeepsWaiting) {
    int handle = open("7");
    ASSERT_GE(handle, 0);
    adapter.set_responder([](uint32_t, const std::vector<uint8_t> &m) {
        auto wrong = FakeAdapter::reply(7, 0, std::vector<uint8_t>(16, 0x33));
        wrong[3] = 3;
        return std::vector<std::vector<uint8_t>>{wrong, std::vector<uint8_t>{0, 0}, FakeAdapter::standard_reply(0, m)[0]};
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
    adapter.set_responder([server](uint32_t id, const std::vector<uint8_t> &) {
        std::thread([server, id] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server->disconnect(id);
        }).detach();
        return std::vector<std::vector<uint8_t>>{};
    });
    channel_for_line_t line{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    size_t requests_before = of_type(3).size();
    EXPECT_EQ(tovix_get_channel_for_line_b(handle, &line), result_error);
    EXPECT_EQ(of_type(3).size(), requests_before) << "nothing is sent on a lost link";
    EXPECT_EQ(tovix_close_device(&handle), result_error) << "the close message cannot be sent";
}

TEST_F(Zemra, TwoDevicesNeverSeeEachOthersReplies) {
    int first = open("11"), second = open("22");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<int> mismatches{0};
    auto run = [&](int handle, uint8_t expected) {
        for (int i = 0; i < 200; ++i) {
            channel_for_line_t line{};
            if (tovix_get_channel_for_line_a(handle, &line) != result_ok || line.ModuleNumber != expected)
                ++mismatches;
        }
    };
    std::thread a(run, first, 0x11), b(run, second, 0x22);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
    auto opens = of_type(1);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_NE(opens[0].connection_id, opens[1].connection_id);
    EXPECT_EQ(tovix_close_device(&first), result_ok);
    EXPECT_EQ(tovix_close_device(&second), result_ok);
}

TEST_F(Zemra, CloseSendsTheCloseMessageAndEndsTheLink) {
    int handle = open("ABC");
    ASSERT_GE(handle, 0);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
    auto closes = of_type(2);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].bytes.size(), 24u);
    EXPECT_EQ(be32(closes[0].bytes, 12), 0xABCu);
    EXPECT_TRUE(adapter.wait_for_disconnects(1));
    EXPECT_EQ(adapter.disconnects()[0], closes[0].connection_id);
}

TEST(ZemraWithoutAdapter, NothingListeningFailsTheOpen) {
    EXPECT_EQ(tovix_open_device("ze-mra://127.0.0.1/1"), result_error);
}

} // namespace
