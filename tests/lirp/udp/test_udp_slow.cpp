// A silent UDP device: the 10 s limit reached in 3 s waits, then a failed
// resynchronisation (label slow).
#include "lirp/lirp.h"
#include "support/log_capture.h"
#include "tovix.h"
#include "udp_peer.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

TEST(UdpSilence, SilentDeviceIsGivenUp) {
    UdpPeer peer;
    lirp_device_t *device = lirp_device_create(peer.uri().c_str());
    ASSERT_NE(device, nullptr);
    LogCapture capture;
    uint8_t response[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lirp_device_send_request(device, "gcha", nullptr, 0, response, sizeof response),
              result_nodevice);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Four 3 s waits reach the limit, then four 3 s resynchronisation attempts.
    EXPECT_GE(seconds, 23.0);
    EXPECT_LT(seconds, 27.0);
    EXPECT_TRUE(capture.contains_ending(L"receive: receive finally timed out"));
    EXPECT_TRUE(capture.contains_ending(L"zerosync: synchronization attempts failed, device is lost"));
    EXPECT_TRUE(capture.contains_ending(L"receive: zerosync failed, nevermind"));
    EXPECT_EQ(peer.drain(), "gcha" + std::string(4 * 64, '\0'));
    EXPECT_EQ(lirp_device_destroy(&device), result_ok);
}

} // namespace
