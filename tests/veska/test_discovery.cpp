// Discovery by broadcast, run only inside two network namespaces that the
// test creates and joins with a veth pair: the client in one, the server in
// the other. Needs root; skipped otherwise.
#include "support/child_process.h"
#include "support/namespace_pair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class Discovery : public ::testing::Test {
  protected:
    NamespacePair namespaces{"vsk", "10.77.0"};

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!namespaces.ready()) GTEST_SKIP() << "network namespaces unavailable here";
    }

    static std::vector<std::string> peer(const std::vector<std::string> &args) {
        std::vector<std::string> command = {VESKA_PEER};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
};

TEST_F(Discovery, ClientFindsServerByBroadcast) {
    Process server(namespaces.in_server(peer({"server", "30"})));
    ASSERT_GT(server.pid, 0);
    ASSERT_NE(server.read_until("ready", 10000).find("ready"), std::string::npos);

    Result client = run(namespaces.in_client(peer({"discover"})));
    EXPECT_EQ(client.status, 0) << client.output;
}

TEST_F(Discovery, MissingAnswerFailsAfterAboutFiveSeconds) {
    Result client = run(namespaces.in_client(peer({"discover"})));
    EXPECT_EQ(client.status, 1) << client.output; // 1: connect gave 0 and logged the udp failure
    double elapsed = 0;
    ASSERT_EQ(sscanf(client.output.c_str(), "elapsed %lf", &elapsed), 1) << client.output;
    EXPECT_GT(elapsed, 4.5);
    EXPECT_LT(elapsed, 8.0);
}

} // namespace
