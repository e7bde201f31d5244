// The 10 s receive limit against silent and misbehaving devices (label slow).
#include "lirp/lirp.h"
#include "logging/cause.h"
#include "pty_peer.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

// TearDown destroys the device without checking it was created. response is a fixture member, so
// the async request writes into memory that lives as long as the test.
class SerialSilence : public testing::Test {
  protected:
    void SetUp() override {
        device = lirp_device_create(peer.uri().c_str());
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override { EXPECT_EQ(lirp_device_destroy(&device), result_ok); }
    std::future<int> get_line_a() {
        // [this] gives the lambda the fixture's device and response buffer.
        return std::async(std::launch::async, [this] {
            return lirp_device_send_request(device, "gcha", nullptr, 0, response, sizeof response);
        });
    }
    double seconds_since(steady::time_point start) {
        return std::chrono::duration<double>(steady::now() - start).count();
    }

    PtyPeer peer;
    lirp_device_t *device = nullptr;
    uint8_t response[16] = {};
};

TEST_F(SerialSilence, SilentDeviceIsLostAfterTheLimitAndAFailedResync) {
    LogCapture capture;
    auto start = steady::now();
    // The cause is kept on the requesting thread, for the export's failure line.
    auto result = std::async(std::launch::async, [this] {
                      int code =
                          lirp_device_send_request(device, "gcha", nullptr, 0, response, sizeof response);
                      // The pair carries the result code and the cause back to the test thread
                      // through the future.
                      return std::make_pair(code, tovix_take_cause(""));
                  }).get();
    EXPECT_EQ(result.first, result_nodevice);
    EXPECT_EQ(result.second,
              "no answer within 10000 ms: is the device switched on, connected and at this address?");
    // About 10 s for the receive limit and then a failed resynchronisation; 15 s is the upper
    // bound.
    EXPECT_GE(seconds_since(start), 10.0);
    EXPECT_LT(seconds_since(start), 15.0);
    EXPECT_TRUE(
        capture.contains_ending(L"receive: receive timed out, requesting data from buffer one more time"));
    EXPECT_TRUE(capture.contains_ending(L"receive: receive finally timed out"));
    EXPECT_TRUE(capture.contains_ending(L"zerosync: synchronization attempts failed, device is lost"));
    EXPECT_TRUE(capture.contains_ending(L"receive: zerosync failed."));
}

TEST_F(SerialSilence, UnansweredRequestAfterASuccessfulResyncIsTimeout) {
    auto start = steady::now();
    auto result = get_line_a();
    ASSERT_EQ(peer.read(4), "gcha");
    // The device ignores the request but answers the resynchronisation.
    EXPECT_TRUE(peer.read(64, 15000) == std::string(64, '\0'));
    peer.send(std::string(1, '\0'));
    // The resynchronisation succeeded, so the device is not lost and the result is a timeout, not
    // result_nodevice.
    EXPECT_EQ(result.get(), result_timeout);
    EXPECT_GE(seconds_since(start), 10.0);
}

TEST_F(SerialSilence, EndlessZerosCannotHoldTheExchange) {
    std::atomic<bool> stop{false};
    // A zero every 20 ms: if each byte restarted the receive wait, the request would never end.
    std::thread chatter([&] {
        while (!stop) {
            peer.send(std::string(1, '\0'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = steady::now();
    auto result = get_line_a();
    EXPECT_EQ(result.get(), result_timeout);
    EXPECT_GE(seconds_since(start), 10.0);
    // The request must still end within 2 s of the 10 s limit despite the stream of zeros.
    EXPECT_LT(seconds_since(start), 12.0);
    // The thread uses peer, so it is stopped and joined before the fixture, and the peer with it,
    // is destroyed.
    stop = true;
    chatter.join();
}

} // namespace
