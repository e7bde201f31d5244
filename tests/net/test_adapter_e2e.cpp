// Every export and both profile calls on a network device, through the
// tovix-adapter server logic and a simulated device on a pseudo-terminal.
#include "adapter_server.h"
#include "fake_adapter.h"
#include "late_udp_device.h"
#include "sim_servers.h"
#include "tovix.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

// Each test gets a simulated device on a pseudo-terminal as serial 1234, a serial 99 whose port
// does not exist, and a running adapter server. Members are built in declaration order and
// destroyed in reverse, so the server goes first, then the devices, then sim.
class AdapterEndToEnd : public testing::Test {
  protected:
    // Held by pointer so that a test can destroy the simulated device while the server still runs.
    std::unique_ptr<tovix_sim::PtyServer> sim = std::make_unique<tovix_sim::PtyServer>();
    adapter_devices devices;
    std::unique_ptr<adapter_server> server;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(devices.add("1234=" + sim->uri(), &error)) << error;
        // The entry is accepted here, and the missing port shows only when a client opens device
        // 99.
        ASSERT_TRUE(devices.add("99=com:/dev/no-such-port", &error)) << error;
        server = std::make_unique<adapter_server>("", devices);
        server->start();
        // The server's port must accept connections before any test opens a device through it.
        ASSERT_TRUE(wait_for_listener());
    }
};

TEST_F(AdapterEndToEnd, EveryExportWorksOverTheLink) {
    int handle = tovix_open_device("ze-mra://127.0.0.1/1234");
    ASSERT_GE(handle, 0);

    identity_information_t info{};
    ASSERT_EQ(tovix_get_identity_information(handle, &info), result_ok);
    chain_structure_t chain{};
    ASSERT_EQ(tovix_get_chain_structure(handle, &chain), result_ok);
    // The chain's head count must equal the number of channels the simulated device has.
    EXPECT_EQ(chain.Head, sim->with_device([](tovix_sim::Device &d) { return d.channels().size(); }));

    channel_for_line_t line{};
    line.ModuleNumber = 2;
    line.ChannelNumber = 5;
    // A reserved byte set to a non-zero value goes along with the request, and the set still
    // succeeds.
    line.Reserved[13] = 0x77;
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &line), result_ok);
    line.ModuleNumber = 1;
    line.ChannelNumber = 3;
    ASSERT_EQ(tovix_set_channel_for_line_b(handle, &line), result_ok);
    channel_for_line_t a{}, b{};
    ASSERT_EQ(tovix_get_channel_for_line_a(handle, &a), result_ok);
    ASSERT_EQ(tovix_get_channel_for_line_b(handle, &b), result_ok);
    EXPECT_EQ(a.ModuleNumber, 2);
    EXPECT_EQ(a.ChannelNumber, 5);
    EXPECT_EQ(b.ModuleNumber, 1);
    EXPECT_EQ(b.ChannelNumber, 3);

    // A channel the chain does not have is the device's value error.
    line.ModuleNumber = 1;
    line.ChannelNumber = 200;
    EXPECT_EQ(tovix_set_channel_for_line_a(handle, &line), result_value_error);

    EXPECT_EQ(tovix_save_settings(handle), result_ok);
    EXPECT_EQ(tovix_all_channels_off(handle), result_ok);
    ASSERT_EQ(tovix_get_channel_for_line_a(handle, &a), result_ok);
    // After all channels are off, line A reads back with module 0.
    EXPECT_EQ(a.ModuleNumber, 0);
    EXPECT_EQ(tovix_read_settings(handle), result_ok);
    EXPECT_EQ(tovix_reset(handle), result_ok);

    char *profile = nullptr;
    // The profile text is allocated with the malloc passed in, which is why it is released with
    // free below.
    ASSERT_EQ(tovix_get_profile(handle, &profile, malloc), result_ok);
    ASSERT_NE(profile, nullptr);
    EXPECT_NE(std::string(profile).find("\"channel_for_line_a\""), std::string::npos) << profile;
    ASSERT_EQ(tovix_set_profile(handle, profile), result_ok);
    free(profile);

    auto codes = sim->with_device([](tovix_sim::Device &d) { return d.codes; });
    // Each of these request codes must have reached the simulated device at least once during the
    // test.
    for (const char *code : {"ginf", "gchs", "scha", "schb", "gcha", "gchb", "save", "aoff", "read", "rest"})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

TEST_F(AdapterEndToEnd, UnknownOrUnopenableDevicesAreRefused) {
    EXPECT_EQ(tovix_open_device("ze-mra://127.0.0.1/4321"), result_error);
    // Serial 4321 is not configured, and serial 99 is configured but cannot be opened; both give
    // result_error.
    EXPECT_EQ(tovix_open_device("ze-mra://127.0.0.1/99"), result_error);
}

TEST_F(AdapterEndToEnd, DeviceGoneAtTheAdapterIsNoDevice) {
    int handle = tovix_open_device("ze-mra://127.0.0.1/1234");
    ASSERT_GE(handle, 0);
    sim.reset(); // the line goes: the adapter loses its device
    channel_for_line_t line{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_nodevice);
    // Closing the handle still succeeds after its device is gone.
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

// The in-process server stopped while a request waits at it: the request
// in progress finishes on a live node.
TEST(AdapterServerStop, WithARequestInFlightIsClean) {
    LateUdpDevice device(std::chrono::milliseconds(1000));
    adapter_devices devices;
    std::string error;
    ASSERT_TRUE(devices.add("5=" + device.uri(), &error)) << error;
    auto server = std::make_unique<adapter_server>("", devices);
    server->start();
    ASSERT_TRUE(wait_for_listener());
    int handle = tovix_open_device("ze-mra://127.0.0.1/5");
    ASSERT_GE(handle, 0);
    // RequestInFlight returns after 300 ms, while the device is still within its 1000 ms pause, so
    // the server is stopped with the request pending.
    RequestInFlight request(handle);
    server.reset();
    // Answered when it reached the device's worker in time, failed with the link otherwise.
    const int result = request.result();
    EXPECT_TRUE(result == result_ok || result == result_error) << result;
    tovix_close_device(&handle);
}

} // namespace
