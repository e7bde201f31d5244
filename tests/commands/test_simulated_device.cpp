// Every export against the simulated device, end to end through the library,
// over a pseudo-terminal and over UDP on loopback.
#include "lirp/lirp.h"
#include "sim_servers.h"
#include "tovix.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// "udp" gives a UdpServer with port argument 0; any other transport gives a pseudo-terminal
// server.
std::unique_ptr<tovix_sim::Server> serve(const std::string &transport,
                                         tovix_sim::Device device = tovix_sim::Device()) {
    if (transport == "udp") return std::make_unique<tovix_sim::UdpServer>(0, std::move(device));
    return std::make_unique<tovix_sim::PtyServer>(std::move(device));
}

class SimulatedDevice : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        handle = tovix_open_device(sim->uri().c_str());
        ASSERT_GE(handle, 0);
    }
    void TearDown() override { EXPECT_EQ(tovix_close_device(&handle), result_ok); }
    // 'a' reads line A and any other value line B; the 0xee fill exposes bytes the getter did not
    // write.
    channel_for_line_t line(int which) {
        channel_for_line_t l;
        memset(&l, 0xee, sizeof l);
        EXPECT_EQ(which == 'a' ? tovix_get_channel_for_line_a(handle, &l)
                               : tovix_get_channel_for_line_b(handle, &l),
                  result_ok);
        return l;
    }

    // A member initializer builds the simulator before SetUp runs, so SetUp can open its URI. The
    // chain 8, 16, 4 and the value 4242 are what the identity and chain checks expect, Head 3
    // included.
    std::unique_ptr<tovix_sim::Server> sim = serve(GetParam(), tovix_sim::Device({8, 16, 4}, 4242));
    int handle = -1;
};

TEST_P(SimulatedDevice, IdentityAndChain) {
    identity_information_t info;
    ASSERT_EQ(tovix_get_identity_information(handle, &info), result_ok);
    EXPECT_EQ(std::string(info.Text1, 16), std::string("tovix-sim") + std::string(7, '\0'));
    EXPECT_EQ(std::string(info.Text2, 16), "simulated device");
    EXPECT_EQ(info.Group1C, 258);
    EXPECT_EQ(info.Group3A, 3);
    EXPECT_EQ(info.Value32, 4242u);

    chain_structure_t chain;
    ASSERT_EQ(tovix_get_chain_structure(handle, &chain), result_ok);
    EXPECT_EQ(chain.Head, 3);
    EXPECT_EQ(chain.BlockA[0], 8);
    EXPECT_EQ(chain.BlockA[1], 16);
    EXPECT_EQ(chain.BlockA[2], 4);
    EXPECT_EQ(chain.BlockA[3], 0);
}

// Module m from 1 to 3 takes channels 1 to BlockA[m - 1], and 0/0 switches the line off: 1/8
// passes but 1/9 is refused, module 4 lies beyond the chain, and module 0 with a channel, or a
// channel 0 with a module, is refused.
TEST_P(SimulatedDevice, LinesAreCheckedAgainstTheChain) {
    const struct {
        uint8_t module, channel;
        int result;
    } cases[] = {
        {1, 1, result_ok},          {1, 8, result_ok},
        {2, 16, result_ok},         {3, 4, result_ok},
        {0, 0, result_ok},          {1, 9, result_value_error},
        {4, 1, result_value_error}, {2, 0, result_value_error},
        {0, 3, result_value_error}, {255, 255, result_value_error},
    };
    for (const auto &c : cases) {
        // Reserved bytes 9, 8, 7 must survive the round trip along with module and channel.
        channel_for_line_t set = {c.module, c.channel, {9, 8, 7}};
        EXPECT_EQ(tovix_set_channel_for_line_b(handle, &set), c.result)
            << int(c.module) << "/" << int(c.channel);
        if (c.result == result_ok) {
            const channel_for_line_t got = line('b');
            // The whole 16-byte record read back must equal the one set.
            EXPECT_EQ(memcmp(&set, &got, sizeof set), 0);
        }
    }
}

TEST_P(SimulatedDevice, OffSaveReadAndReset) {
    channel_for_line_t a = {2, 5, {1, 2, 3}}, b = {3, 1, {}};
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &a), result_ok);
    ASSERT_EQ(tovix_set_channel_for_line_b(handle, &b), result_ok);
    ASSERT_EQ(tovix_save_settings(handle), result_ok);

    // Off zeroes module and channel on both lines but keeps the reserved bytes.
    ASSERT_EQ(tovix_all_channels_off(handle), result_ok);
    EXPECT_EQ(line('a').ModuleNumber, 0);
    EXPECT_EQ(line('a').ChannelNumber, 0);
    EXPECT_EQ(line('a').Reserved[2], 3) << "off keeps the reserved bytes";
    EXPECT_EQ(line('b').ModuleNumber, 0);

    // Reading restores the saved lines.
    ASSERT_EQ(tovix_read_settings(handle), result_ok);
    EXPECT_EQ(line('a').ChannelNumber, 5);
    EXPECT_EQ(line('b').ModuleNumber, 3);

    channel_for_line_t other = {1, 1, {}};
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &other), result_ok);
    // Reset also returns to the saved lines, losing the change made after the save.
    ASSERT_EQ(tovix_reset(handle), result_ok);
    EXPECT_EQ(line('a').ModuleNumber, 2);
}

TEST_P(SimulatedDevice, ProfileRoundTrip) {
    channel_for_line_t a = {1, 3, {7}}, b = {2, 5, {}};
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &a), result_ok);
    ASSERT_EQ(tovix_set_channel_for_line_b(handle, &b), result_ok);
    char *profile = nullptr;
    // The profile text is allocated with the malloc passed in, so it is released with free.
    ASSERT_EQ(tovix_get_profile(handle, &profile, malloc), result_ok);
    const std::string text = profile;
    free(profile);
    // The profile lists all 14 reserved bytes of line A.
    EXPECT_NE(text.find("\"Reserved\": [7,0,0,0,0,0,0,0,0,0,0,0,0,0]"), std::string::npos) << text;
    ASSERT_EQ(tovix_all_channels_off(handle), result_ok);
    // The profile taken before the off brings both lines back, reserved bytes included.
    EXPECT_EQ(tovix_set_profile(handle, text.c_str()), result_ok);
    EXPECT_EQ(line('a').ChannelNumber, 3);
    EXPECT_EQ(line('a').Reserved[0], 7);
    EXPECT_EQ(line('b').ModuleNumber, 2);
}

TEST_P(SimulatedDevice, UnknownCodeIsResynchronisedAndTheNextRequestWorks) {
    // A second server and a lirp device used directly, without a handle, so the unknown code
    // "what" can be sent.
    auto other = serve(GetParam());
    lirp_device_t *device = lirp_device_create(other->uri().c_str());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(lirp_device_send_request(device, "what", nullptr, 0, nullptr, 0), result_error);
    uint8_t chain[33];
    // 33 bytes hold the chain's head and its two 16-byte blocks; this request succeeds only if the
    // exchange resynchronised after the unknown code.
    EXPECT_EQ(lirp_device_send_request(device, "gchs", nullptr, 0, chain, sizeof chain), result_ok);
    EXPECT_EQ(chain[0], 3);
    EXPECT_EQ(lirp_device_destroy(&device), result_ok);
}

// Each TEST_P runs once over a pseudo-terminal and once over UDP.
INSTANTIATE_TEST_SUITE_P(Transports, SimulatedDevice, testing::Values("pty", "udp"));

} // namespace
