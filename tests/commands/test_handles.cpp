// The handle table, exercised through the exports with serial devices on
// pseudo-terminals when that transport exists; here with what needs no device.
#include "commands/handles.h"
#include "lirp/lirp.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// The buffer is filled with z so that a write past the six bytes of "1.0.0" and its NUL would
// change the seventh.
TEST(Version, WritesExactlySixBytes) {
    char buffer[8];
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(tovix_libversion(buffer), result_ok);
    EXPECT_EQ(std::string(buffer, 7), std::string("1.0.0\0z", 7));
}

TEST(Version, NullBufferIsRefused) {
    LogCapture capture;
    EXPECT_EQ(tovix_libversion(nullptr), result_error);
    // contains_ending matches the end of a logged line, whatever context precedes it.
    EXPECT_TRUE(capture.contains_ending(L"tovix_libversion: no buffer given"));
}

TEST(Handles, DrawGivesUpWhenEveryHandleIsTaken) {
    int draws = 0;
    // counted yields 1, 2, 3, 4, 5, 6, 0, 1 and so on, and counts its calls in draws.
    auto counted = [&draws] { return ++draws % 7; };
    // With every handle taken the draw gives up after exactly handle_draws draws and returns -1.
    EXPECT_EQ(draw_free_handle([](int) { return true; }, counted), -1);
    EXPECT_EQ(draws, handle_draws);
    draws = 0;
    // Handles below 5 are taken: draws 1 to 4 are refused and the fifth draw, 5, is free.
    EXPECT_EQ(draw_free_handle([](int h) { return h < 5; }, counted), 5);
    EXPECT_EQ(draws, 5);
}

TEST(Handles, NegativeAndUnknownHandlesLeaveOutputsUntouched) {
    // 0x7fffffff is the largest int, a handle no open ever returned in this test.
    for (int handle : {-1, -12345, 0x7fffffff}) {
        identity_information_t info;
        chain_structure_t chain;
        channel_for_line_t channel;
        memset(&info, 0xab, sizeof info);
        memset(&chain, 0xab, sizeof chain);
        memset(&channel, 0xab, sizeof channel);
        // A copy taken before the setters run: they read channel, and the getters must not write
        // it.
        const channel_for_line_t before = channel;
        EXPECT_EQ(tovix_get_identity_information(handle, &info), result_error);
        EXPECT_EQ(tovix_get_chain_structure(handle, &chain), result_error);
        EXPECT_EQ(tovix_get_channel_for_line_a(handle, &channel), result_error);
        EXPECT_EQ(tovix_get_channel_for_line_b(handle, &channel), result_error);
        EXPECT_EQ(tovix_set_channel_for_line_a(handle, &channel), result_error);
        EXPECT_EQ(tovix_set_channel_for_line_b(handle, &channel), result_error);
        EXPECT_EQ(tovix_all_channels_off(handle), result_error);
        EXPECT_EQ(tovix_save_settings(handle), result_error);
        EXPECT_EQ(tovix_read_settings(handle), result_error);
        EXPECT_EQ(tovix_reset(handle), result_error);
        // Closing an unknown handle fails too, after every other export was refused.
        EXPECT_EQ(tovix_close_device(&handle), result_error);
        for (size_t i = 0; i < sizeof info; ++i)
            ASSERT_EQ(reinterpret_cast<uint8_t *>(&info)[i], 0xab);
        for (size_t i = 0; i < sizeof chain; ++i)
            ASSERT_EQ(reinterpret_cast<uint8_t *>(&chain)[i], 0xab);
        EXPECT_EQ(memcmp(&channel, &before, sizeof channel), 0);
    }
    LogCapture capture;
    // A null handle pointer is refused and logged by name.
    EXPECT_EQ(tovix_close_device(nullptr), result_error);
    EXPECT_TRUE(capture.contains_ending(L"tovix_close_device: no handle given"));
}

// Port 0 is out of range, and 4294972296 is 2^32 + 5000: read into 32 bits it would wrap to the
// valid port 5000, so the parser must refuse it whole. The leading spaces stay in the logged URI.
TEST(Dispatch, RejectedUrisLogTheirReasonAndLeaveNothing) {
    struct failing_open {
        const char *uri;
        const wchar_t *log_ending;
    } cases[] = {
        {"  no-colon-here", L"unknown device URI   no-colon-here"},
        {"bogus:/dev/x", L"unknown device type"},
        {"udp://127.0.0.1:0", L"unknown device URI udp://127.0.0.1:0"},
        {"udp://127.0.0.1:4294972296", L"unknown device URI udp://127.0.0.1:4294972296"},
        {nullptr, L"tovix_open_device: no URI given"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        // A null pointer cannot be streamed into a failure message, so "(null)" is shown instead.
        const char *shown = c.uri != nullptr ? c.uri : "(null)";
        EXPECT_EQ(tovix_open_device(c.uri), result_error) << shown;
        EXPECT_TRUE(capture.contains_ending(c.log_ending)) << shown;
    }
}

TEST(Dispatch, NullDeviceIsNoDevice) {
    lirp_device_t *none = nullptr;
    // A null device gives result_nodevice even with null buffers, and destroying through a pointer
    // holding null does the same.
    EXPECT_EQ(lirp_device_send_request(nullptr, "gcha", nullptr, 0, nullptr, 0), result_nodevice);
    EXPECT_EQ(lirp_device_destroy(&none), result_nodevice);
}

} // namespace
