// Devices that misbehave on purpose, on a pseudo-terminal and on UDP: they
// repeat answers, corrupt them, answer late or not at all, or are not there.
// Every result_ok must be true, and every failure bounded.
#include "sim_servers.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;
using tovix_sim::Piece;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

channel_for_line_t line_of_round(int round) {
    channel_for_line_t line{};
    line.ModuleNumber = static_cast<uint8_t>(1 + round % 3);
    line.ChannelNumber = static_cast<uint8_t>(1 + round % 4);
    return line;
}

// The simulated device on the transport the test is given.
class FaultyDevice : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "udp")
            server = std::make_unique<tovix_sim::UdpServer>();
        else
            server = std::make_unique<tovix_sim::PtyServer>();
    }
    void TearDown() override {
        if (handle >= 0) tovix_close_device(&handle);
    }
    // The device's URI with a query (parameters need the "//" form for com:).
    std::string uri(const std::string &query = "") const {
        if (query.empty()) return server->uri();
        if (std::string(GetParam()) == "udp") return server->uri() + "?" + query;
        return "com://" + static_cast<tovix_sim::PtyServer &>(*server).path() + "?" + query;
    }
    void open(const std::string &query = "") {
        if (handle >= 0) tovix_close_device(&handle);
        handle = tovix_open_device(uri(query).c_str());
        ASSERT_GE(handle, 0) << uri(query);
    }

    // Waits (at most 2 s) until the device has sent everything for the
    // calls so far, one answer each: a copy then always arrives between two
    // exchanges, never during one, however slow the machine.
    void settle(unsigned calls) {
        const auto start = steady::now();
        while (server->answers_sent() < calls && seconds_since(start) < 2.0)
            pause_ms(1);
    }

    std::unique_ptr<tovix_sim::Server> server;
    int handle = -1;
};

INSTANTIATE_TEST_SUITE_P(Transports, FaultyDevice, testing::Values("pty", "udp"));

// The copy of each answer arrives after the exchange, before the next request.
TEST_P(FaultyDevice, RepeatedAnswersNeverAnswerALaterRequest) {
    server->set_answer_shaper([](const std::string &answer) {
        return std::vector<Piece>{{0, answer}, {5, answer}};
    });
    open();
    int failed = 0, wrong = 0;
    for (int round = 0; round < 40; ++round) {
        channel_for_line_t set = line_of_round(round), got{};
        pause_ms(30);
        failed += tovix_set_channel_for_line_a(handle, &set) != result_ok;
        settle(2 * round + 1);
        pause_ms(30);
        if (tovix_get_channel_for_line_a(handle, &got) != result_ok)
            ++failed;
        else
            wrong += got.ModuleNumber != set.ModuleNumber || got.ChannelNumber != set.ChannelNumber;
        settle(2 * round + 2);
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

// Every fourth answer has one payload bit flipped, its CRC left as sent.
TEST_P(FaultyDevice, CorruptedAnswersAreErrorsAndLeaveTheRecordAlone) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    server->set_answer_shaper([answers](std::string answer) {
        if (++*answers % 4 == 0 && answer.size() > 6) answer[5] ^= 0x01; // the channel number's low bit
        return std::vector<Piece>{{0, answer}};
    });
    open();
    int corrupted = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        channel_for_line_t set = line_of_round(round), got{};
        memset(&got, 0xEE, sizeof got);
        ASSERT_EQ(tovix_set_channel_for_line_a(handle, &set), result_ok) << "the request after a bad answer";
        LogCapture capture;
        const int rc = tovix_get_channel_for_line_a(handle, &got);
        if (rc == result_ok) {
            EXPECT_EQ(got.ModuleNumber, set.ModuleNumber);
            EXPECT_EQ(got.ChannelNumber, set.ChannelNumber);
            continue;
        }
        ++corrupted;
        EXPECT_EQ(rc, result_error);
        EXPECT_EQ(got.ModuleNumber, 0xEE) << "the caller's record is untouched";
        EXPECT_TRUE(capture.contains("response CRC mismatch: expected"));
    }
    EXPECT_EQ(corrupted, 10);

    // crc=ignore: a device with its own idea of the CRC still works, with a warning.
    open("crc=ignore");
    *answers = 2; // the get's answer is the fourth after this
    channel_for_line_t set = line_of_round(1), got{};
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &set), result_ok);
    LogCapture capture;
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &got), result_ok);
    EXPECT_EQ(got.ChannelNumber, set.ChannelNumber ^ 1);
    EXPECT_TRUE(capture.contains("response CRC mismatch: expected"));
}

// timeout=MS bounds every wait of an exchange and its resynchronisation.
TEST_P(FaultyDevice, TimeoutParameterBoundsASilentDeviceAndSparesAPromptOne) {
    server->set_answer_delay(100);
    open("timeout=300");
    for (int i = 0; i < 5; ++i) {
        channel_for_line_t got{};
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &got), result_ok);
    }

    server->set_answer_shaper([](const std::string &) { return std::vector<Piece>{}; });
    channel_for_line_t got{};
    const auto start = steady::now();
    EXPECT_NE(tovix_get_channel_for_line_a(handle, &got), result_ok);
    EXPECT_LT(seconds_since(start), 3.0);
}

// A UDP port with nothing behind it: the host says so, and the request ends.
TEST(UdpPortUnreachable, FailsAtOnceAndRecoversWhenTheDeviceListens) {
    uint16_t port;
    {
        tovix_sim::UdpServer probe; // a free port, closed again
        port = probe.port();
    }
    const std::string uri = "udp://127.0.0.1:" + std::to_string(port);
    int handle = tovix_open_device(uri.c_str());
    ASSERT_GE(handle, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogCapture capture;
        channel_for_line_t got{};
        const auto start = steady::now();
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &got), result_nodevice);
        EXPECT_LT(seconds_since(start), 2.0);
        EXPECT_TRUE(capture.contains_ending(L"nothing listens on UDP 127.0.0.1:" + std::to_wstring(port) +
                                            L": the host reports the port unreachable"));
    }
    tovix_sim::UdpServer device(port);
    channel_for_line_t got{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &got), result_ok) << "no stale report fails it";
    tovix_close_device(&handle);
}

} // namespace
