// Discovery by broadcast, run only inside two network namespaces that the
// test creates and joins with a veth pair: the client in one, the server in
// the other. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
};

Child spawn(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Child();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fds[0];
    return child;
}

// Everything the child writes until it exits or ms pass.
std::string read_output(int fd, int ms) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.find('\n') != std::string::npos && text.find("ready") != std::string::npos) break;
    }
    return text;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

class Discovery : public ::testing::Test {
  protected:
    std::string tag = "vsk" + std::to_string(getpid());
    std::string client_ns = tag + "c";
    std::string server_ns = tag + "s";
    bool created = false;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        created = true;
        // The veth ends are created directly inside the namespaces, so nothing
        // ever appears on the machine's own interfaces.
        bool ok = run("ip netns add " + client_ns) && run("ip netns add " + server_ns) &&
                  run("ip link add " + tag + "c netns " + client_ns + " type veth peer name " + tag +
                      "s netns " + server_ns) &&
                  run("ip -n " + client_ns + " addr add 10.77.0.1/24 dev " + tag + "c") &&
                  run("ip -n " + server_ns + " addr add 10.77.0.2/24 dev " + tag + "s") &&
                  run("ip -n " + client_ns + " link set " + tag + "c up") &&
                  run("ip -n " + server_ns + " link set " + tag + "s up") &&
                  run("ip -n " + client_ns + " link set lo up") &&
                  run("ip -n " + server_ns + " link set lo up") &&
                  // The limited broadcast leaves by the default route.
                  run("ip -n " + client_ns + " route add default dev " + tag + "c");
        if (!ok) GTEST_SKIP() << "network namespaces unavailable here";
    }

    void TearDown() override {
        if (!created) return;
        run("ip netns del " + client_ns + " 2>/dev/null");
        run("ip netns del " + server_ns + " 2>/dev/null");
    }

    Child in_namespace(const std::string &ns, const std::vector<std::string> &args) {
        std::vector<std::string> command = {"ip", "netns", "exec", ns, VESKA_PEER};
        command.insert(command.end(), args.begin(), args.end());
        return spawn(command);
    }
};

TEST_F(Discovery, ClientFindsServerByBroadcast) {
    Child server = in_namespace(server_ns, {"server", "30"});
    ASSERT_GT(server.pid, 0);
    ASSERT_NE(read_output(server.out, 10000).find("ready"), std::string::npos);

    Child client = in_namespace(client_ns, {"discover"});
    ASSERT_GT(client.pid, 0);
    std::string output = read_output(client.out, 20000);
    EXPECT_EQ(wait_exit(client.pid), 0) << output;

    kill(server.pid, SIGTERM);
    wait_exit(server.pid);
    close(server.out);
    close(client.out);
}

TEST_F(Discovery, MissingAnswerFailsAfterAboutFiveSeconds) {
    Child client = in_namespace(client_ns, {"discover"});
    ASSERT_GT(client.pid, 0);
    std::string output = read_output(client.out, 20000);
    EXPECT_EQ(wait_exit(client.pid), 1) << output; // 1: connect gave 0 and logged the udp failure
    double elapsed = 0;
    ASSERT_EQ(sscanf(output.c_str(), "elapsed %lf", &elapsed), 1) << output;
    EXPECT_GT(elapsed, 4.5);
    EXPECT_LT(elapsed, 8.0);
    close(client.out);
}

} // namespace
