// ze-mra:SERIAL finds its adapter by broadcast. Runs only inside two network
// namespaces that the test creates and joins with a veth pair: the adapter
// in one, the client in the other. Needs root; skipped otherwise.
#include "support/child_process.h"
#include "support/namespace_pair.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class ZemraDiscovery : public testing::Test {
  protected:
    NamespacePair namespaces{"tvx", "10.78.0"};
    std::unique_ptr<Process> sim, adapter;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!namespaces.ready()) GTEST_SKIP() << "network namespaces unavailable here";
    }
    void TearDown() override {
        adapter.reset();
        sim.reset();
    }
};

TEST_F(ZemraDiscovery, SerialNumberAloneFindsTheAdapter) {
    // The simulated device is a pseudo-terminal: reachable from any namespace.
    sim = std::make_unique<Process>(std::vector<std::string>{TOVIX_SIM});
    std::string sim_output = sim->read_until("\n", 5000); // its first line names the device
    size_t at = sim_output.find("com:");
    ASSERT_NE(at, std::string::npos) << sim_output;
    std::string device_uri = sim_output.substr(at, sim_output.find_first_of(" \n", at) - at);

    adapter =
        std::make_unique<Process>(namespaces.in_server({TOVIX_ADAPTER, "--device", "1234=" + device_uri}));
    ASSERT_NE(adapter->read_until("listening", 5000).find("listening"), std::string::npos);

    Result set = run(namespaces.in_client({TOVIX_CLI, "ze-mra:1234", "set", "a", "2", "5"}));
    EXPECT_EQ(set.status, 0) << set.output;
    Result get = run(namespaces.in_client({TOVIX_CLI, "ze-mra:///1234", "get", "a"}));
    EXPECT_EQ(get.status, 0) << get.output;
    EXPECT_NE(get.output.find("line A: module 2, channel 5"), std::string::npos) << get.output;
}

} // namespace
