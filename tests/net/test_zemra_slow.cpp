// Time limits of network devices: each of these takes the whole limit.
#include "zemra_fixture.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

TEST_F(Zemra, SilentAdapterIsBoundedAndTheLinkEnded) {
    int handle = open("9");
    ASSERT_GE(handle, 0);
    adapter.set_responder(
        [](uint32_t, const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{}; });
    channel_for_line_t line{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_timeout);
    EXPECT_TRUE(adapter.wait_for_disconnects(1));
    // A late reply can no longer answer a later request: the link is gone.
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_error);
    EXPECT_EQ(tovix_close_device(&handle), result_error);
}

} // namespace
