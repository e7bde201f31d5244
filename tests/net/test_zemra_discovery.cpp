// ze-mra:SERIAL finds its adapter by broadcast. Runs only inside two network
// namespaces that the test creates and joins with a veth pair: the adapter
// in one, the client in the other. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Process {
    pid_t pid = -1;
    int out = -1;

    // Output until a line containing marker has arrived, the process ends or ms pass.
    std::string read_until(const std::string &marker, int ms) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    int wait() {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait();
        }
        if (out >= 0) close(out);
        out = -1;
    }
};

Process start(const std::vector<std::string> &args) {
    Process p;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    p.out = fds[0];
    return p;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

class ZemraDiscovery : public testing::Test {
protected:
    std::string tag = "tvx" + std::to_string(getpid());
    std::string client_ns = tag + "c", adapter_ns = tag + "a";
    bool created = false;
    Process sim, adapter;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        created = true;
        // The veth ends are made inside the namespaces: nothing touches the
        // machine's own interfaces.
        bool ok = run("ip netns add " + client_ns) && run("ip netns add " + adapter_ns) &&
                  run("ip link add " + tag + "c netns " + client_ns + " type veth peer name " + tag + "a netns " +
                      adapter_ns) &&
                  run("ip -n " + client_ns + " addr add 10.78.0.1/24 dev " + tag + "c") &&
                  run("ip -n " + adapter_ns + " addr add 10.78.0.2/24 dev " + tag + "a") &&
                  run("ip -n " + client_ns + " link set " + tag + "c up") &&
                  run("ip -n " + adapter_ns + " link set " + tag + "a up") &&
                  run("ip -n " + client_ns + " link set lo up") && run("ip -n " + adapter_ns + " link set lo up") &&
                  run("ip -n " + client_ns + " route add default dev " + tag + "c");
        if (!ok) GTEST_SKIP() << "network namespaces unavailable here";
    }

    void TearDown() override {
        adapter.stop();
        sim.stop();
        if (!created) return;
        run("ip netns del " + client_ns + " 2>/dev/null");
        run("ip netns del " + adapter_ns + " 2>/dev/null");
    }
};

TEST_F(ZemraDiscovery, SerialNumberAloneFindsTheAdapter) {
    // The simulated device is a pseudo-terminal: reachable from any namespace.
    sim = start({TOVIX_SIM});
    std::string sim_output = sim.read_until("com:", 5000);
    size_t at = sim_output.find("com:");
    ASSERT_NE(at, std::string::npos) << sim_output;
    std::string device_uri = sim_output.substr(at, sim_output.find_first_of(" \n", at) - at);

    adapter = start({"ip", "netns", "exec", adapter_ns, TOVIX_ADAPTER, "--device", "1234=" + device_uri});
    ASSERT_NE(adapter.read_until("listening", 5000).find("listening"), std::string::npos);

    Process client = start({"ip", "netns", "exec", client_ns, TOVIX_CLI, "ze-mra:1234", "set", "a", "2", "5"});
    std::string output = client.read_until("\n", 20000);
    EXPECT_EQ(client.wait(), 0) << output;
    close(client.out);

    client = start({"ip", "netns", "exec", client_ns, TOVIX_CLI, "ze-mra:///1234", "get", "a"});
    output = client.read_until("reserved", 20000);
    EXPECT_EQ(client.wait(), 0) << output;
    EXPECT_NE(output.find("line A: module 2, channel 5"), std::string::npos) << output;
    close(client.out);
}

} // namespace
