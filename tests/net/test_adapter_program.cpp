// The tovix-adapter program itself: what it refuses at start, how it stops,
// and what it says about links it refuses.
#include "late_udp_device.h"
#include "support/child_process.h"
#include "tovix.h"

#include <veska/veska.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A socket bound on loopback (port 0: any free port); closed with the object.
struct BoundSocket {
    BoundSocket(int type, uint16_t port) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        const bool reusable = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = reusable && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (type == SOCK_STREAM) bound = bound && listen(fd, 1) == 0;
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
        this->port = ntohs(address.sin_port);
    }
    ~BoundSocket() { close(fd); }
    int fd;
    bool bound;
    uint16_t port;
};

// A TCP connection to the adapter from the local address source that never sends a byte.
struct SilentClient {
    explicit SilentClient(const char *source) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        address.sin_port = htons(veska::node_port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~SilentClient() { close(fd); }
    int fd;
    bool connected;
};

std::vector<std::string> adapter(const std::vector<std::string> &args) {
    std::vector<std::string> command = {TOVIX_ADAPTER};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

TEST(AdapterProgram, RefusesBadArgumentsAtStart) {
    const std::string not_a_keyfile = testing::TempDir() + "adapter_not_a_keyfile.txt";
    FILE *f = fopen(not_a_keyfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("no database here\n", f);
    fclose(f);
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--device", "1=nonsense"}, "not a serial (com:) or UDP"},
        {{"--device", "1=ze-mra://127.0.0.1/1"}, "not a serial (com:) or UDP"},
        {{"--device", "1=udp://127.0.0.1"}, "not a serial (com:) or UDP"},
        {{"--device", "xyz=com:/dev/ttyS0"}, "hexadecimal serial number"},
        {{"--device", "1A=com:/dev/ttyS0", "--device", "01a=com:/dev/ttyS1"},
         "serial number 01a given twice"},
        {{"--keyfile", not_a_keyfile, "--device", "1=com:/dev/ttyS0"}, not_a_keyfile + " is not a key file"},
    };
    for (const auto &c : cases) {
        Result result = run(adapter(c.args));
        EXPECT_NE(result.status, 0) << c.says;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("listening"), std::string::npos) << result.output;
    }
    unlink(not_a_keyfile.c_str());
}

TEST(AdapterProgram, SaysSoWhenItCannotBindItsPort) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        BoundSocket taken(type, veska::node_port);
        ASSERT_TRUE(taken.bound);
        Result result = run(adapter({"--device", "1=com:/dev/ttyS0"}));
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("cannot listen on port 49150"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("listening"), std::string::npos) << result.output;
    }
}

TEST(AdapterProgram, LogsRefusedLinksAsClientEvents) {
    BoundSocket device(SOCK_DGRAM, 0);
    Process program(adapter({"--device", "5=udp://127.0.0.1:" + std::to_string(device.port)}));
    ASSERT_NE(program.read_until("listening", 5000).find("listening"), std::string::npos);

    // A client whose master the adapter does not know.
    veska::Veska stranger("", false);
    veska::user_id_t uid{};
    uid[0] = 0x42;
    veska::aes_key_t key{};
    key[0] = 0x42;
    for (const veska::user_t &user : stranger.list_users_local())
        stranger.del_user_local(user.uid);
    stranger.add_user_local("stranger", key, uid, veska::role_master);
    // It tries the second link version, then the first: one or two connections a line.
    EXPECT_EQ(stranger.connect("127.0.0.1"), 0u);
    std::string output = program.read_until("key not found", 5000);
    EXPECT_TRUE(output.find("refused 1 connection from 127.0.0.1 in the last second: key not found") !=
                    std::string::npos ||
                output.find("refused 2 connections from 127.0.0.1 in the last second: key not found") !=
                    std::string::npos)
        << output;
    program.stop();
}

// Each link's version and user; with --link v2, first-version clients are refused.
TEST(AdapterProgram, LogsLinkVersionsAndRefusesTheFirstWithLinkV2) {
    BoundSocket device(SOCK_DGRAM, 0);
    const std::string device_arg = "5=udp://127.0.0.1:" + std::to_string(device.port);
    for (const char *links : {"any", "v2"}) {
        Process program(adapter({"--link", links, "--device", device_arg}));
        ASSERT_NE(program.read_until("listening", 5000).find("listening"), std::string::npos);
        veska::Veska client("", false);
        const uint32_t second = client.connect("127.0.0.1", veska::link_choice::v2);
        EXPECT_NE(second, 0u);
        std::string output = program.read_until("link v2, user root-user", 5000);
        EXPECT_NE(output.find("link v2, user root-user"), std::string::npos) << output;
        const uint32_t first = client.connect("127.0.0.1", veska::link_choice::v1);
        if (std::string(links) == "any") {
            EXPECT_NE(first, 0u);
            output = program.read_until("link v1, user root-user", 5000);
            EXPECT_NE(output.find("link v1, user root-user"), std::string::npos) << output;
        } else {
            EXPECT_EQ(first, 0u);
            output = program.read_until("first link version refused", 5000);
            EXPECT_NE(
                output.find("refused 1 connection from 127.0.0.1 in the last second: first link version "
                            "refused: this node accepts only the second"),
                std::string::npos)
                << output;
        }
        program.stop();
    }
    Result wrong = run(adapter({"--link", "v3", "--device", device_arg}));
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.output.find("--link takes v1, v2 or any, not v3"), std::string::npos) << wrong.output;
}

// Under a limit of 48 descriptors, silent connections from several addresses
// take every descriptor for a while: the listener sheds what it cannot take,
// says so, and accepts again once they are gone.
TEST(AdapterProgram, KeepsAcceptingWhenOutOfDescriptors) {
    BoundSocket device(SOCK_DGRAM, 0);
    Process program({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\"", TOVIX_ADAPTER, "--device",
                     "5=udp://127.0.0.1:" + std::to_string(device.port)});
    ASSERT_NE(program.read_until("listening", 5000).find("listening"), std::string::npos);
    std::vector<std::unique_ptr<SilentClient>> silent;
    for (int i = 0; i < 45; ++i)
        silent.emplace_back(new SilentClient(("127.0.0." + std::to_string(2 + i % 6)).c_str()));
    std::string output = program.read_until("no descriptor free", 5000);
    EXPECT_NE(output.find("no descriptor free"), std::string::npos) << output;
    int handle = -1;
    auto start = std::chrono::steady_clock::now();
    while (handle < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        handle = tovix_open_device("ze-mra://127.0.0.1/5");
        if (handle < 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GE(handle, 0);
    tovix_close_device(&handle);
    program.stop();
}

// Without a key file the adapter's master is the built-in client identity,
// whose key every copy of the library holds: it serves devices, never
// remote administration.
TEST(AdapterProgram, RefusesRemoteAdministrationWithoutAKeyFile) {
    Process program(adapter({"--device", "5=udp://127.0.0.1:9"}));
    ASSERT_NE(program.read_until("listening", 5000).find("listening"), std::string::npos);
    veska::Veska library_copy("", false); // the built-in users, "root-user" its master
    const veska::user_t root = library_copy.get_master();
    ASSERT_EQ(root.name, "root-user");
    uint32_t link = library_copy.connect("127.0.0.1");
    ASSERT_NE(link, 0u);
    auto refusal = [](auto future) -> std::string {
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "no answer";
        try {
            future.get();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "served";
    };
    const std::string needs_a_key_file = "remote administration needs a key file";
    EXPECT_EQ(refusal(library_copy.list_users_remote(link)), needs_a_key_file);
    EXPECT_EQ(refusal(library_copy.change_key_remote(link, root.uid, veska::aes_key_t{})), needs_a_key_file);
    EXPECT_EQ(refusal(library_copy.add_user_remote(link, "intruder", veska::aes_key_t{})), needs_a_key_file);
    // The audit lines come first; the counted report follows.
    std::string output = program.read_until("remote administration request", 5000);
    EXPECT_NE(output.find("remote administration request"), std::string::npos) << output;
    EXPECT_NE(output.find(needs_a_key_file), std::string::npos) << output;
    // The devices are still served to it.
    int handle = tovix_open_device("ze-mra://127.0.0.1/5");
    EXPECT_GE(handle, 0);
    tovix_close_device(&handle);
    program.stop();
}

// Like ssh with a private key: a key file that group or others may read, or
// a folder they may read or change, is named at start.
TEST(AdapterProgram, WarnsAboutAKeyFileOthersCanRead) {
    char folder[] = "/tmp/tovix-adapter-keys-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string keyfile = std::string(folder) + "/adapter.keys";
    veska::user_t master;
    master.uid[0] = 1;
    master.name = "admin";
    master.key[0] = 1;
    master.role = veska::role_master;
    veska::create_keyfile(keyfile, {master});
    struct {
        mode_t file, folder;
        bool file_warned, folder_warned;
    } cases[] = {{0600, 0700, false, false}, {0644, 0700, true, false}, {0600, 0755, false, true}};
    for (const auto &c : cases) {
        ASSERT_EQ(chmod(keyfile.c_str(), c.file), 0);
        ASSERT_EQ(chmod(folder, c.folder), 0);
        Process program(adapter({"--keyfile", keyfile, "--device", "5=udp://127.0.0.1:9"}));
        std::string output = program.read_until("listening", 5000);
        EXPECT_NE(output.find("listening"), std::string::npos) << output;
        EXPECT_EQ(output.find("key file " + keyfile + " is open to group or others") != std::string::npos,
                  c.file_warned)
            << output;
        EXPECT_EQ(output.find("lies in " + std::string(folder) + ", which group or others may read") !=
                      std::string::npos,
                  c.folder_warned)
            << output;
        program.stop();
    }
    unlink(keyfile.c_str());
    rmdir(folder);
}

// SIGTERM while a device request waits at the adapter: it ends with status
// 0, and the client's request ends.
TEST(AdapterProgram, StopsCleanlyWithARequestInFlight) {
    LateUdpDevice device(std::chrono::milliseconds(1000));
    for (int round = 0; round < 3; ++round) {
        Process program(adapter({"--device", "5=" + device.uri()}));
        ASSERT_NE(program.read_until("listening", 5000).find("listening"), std::string::npos);
        int handle = tovix_open_device("ze-mra://127.0.0.1/5");
        ASSERT_GE(handle, 0);
        RequestInFlight request(handle);
        kill(program.pid, SIGTERM);
        std::string output = program.read_until("\x01 never written", 15000); // to its end
        EXPECT_EQ(program.wait(), 0) << output;
        // Answered when it reached the device's worker in time, failed with the link otherwise.
        const int result = request.result();
        EXPECT_TRUE(result == result_ok || result == result_error) << result;
        tovix_close_device(&handle);
    }
}

// Waits until the program's output (kept in log) holds marker.
bool wait_for(Process &program, std::string &log, const std::string &marker, int ms) {
    if (log.find(marker) == std::string::npos) log += program.read_until(marker, ms);
    return log.find(marker) != std::string::npos;
}

// A serial device behind the adapter goes away and another one appears
// under the same path: the adapter takes it up without a restart.
TEST(AdapterProgram, OutlivesItsDevices) {
    const std::string link = testing::TempDir() + "adapter_device_link";
    auto simulated_device = [&] {
        auto sim = std::make_unique<Process>(std::vector<std::string>{TOVIX_SIM, "--link", link});
        EXPECT_NE(sim->read_until("com:", 5000).find("com:"), std::string::npos);
        return sim;
    };
    auto sim = simulated_device();
    Process program(adapter({"--device", "42=com:" + link}));
    std::string log;
    ASSERT_TRUE(wait_for(program, log, "listening", 5000));

    int handle = tovix_open_device("ze-mra://127.0.0.1/42");
    ASSERT_GE(handle, 0);
    channel_for_line_t line{};
    line.ModuleNumber = 2;
    line.ChannelNumber = 5;
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &line), result_ok);

    sim.reset(); // the pseudo-terminal closes and the link goes
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &line), result_nodevice);
    EXPECT_TRUE(wait_for(program, log, "device 42: lost", 5000)) << log;
    // Missing, it is refused with the reason, and never said to be open.
    int refused = tovix_open_device("ze-mra://127.0.0.1/42");
    EXPECT_EQ(refused, result_error);
    EXPECT_TRUE(
        wait_for(program, log, "open device 42: cannot open com:" + link + ": unable to open port", 5000))
        << log;

    sim = simulated_device(); // a new device: both lines off
    channel_for_line_t got{};
    got.ModuleNumber = 99;
    int reopened = -1;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        reopened = tovix_open_device("ze-mra://127.0.0.1/42");
        if (reopened >= 0 && tovix_get_channel_for_line_a(reopened, &got) == result_ok) break;
        tovix_close_device(&reopened);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(reopened, 0) << log;
    EXPECT_EQ(got.ModuleNumber, 0) << "the new device's line";
    EXPECT_EQ(got.ChannelNumber, 0);
    EXPECT_TRUE(wait_for(program, log, "device 42: back", 5000)) << log;
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &got), result_ok) << "the first client goes on too";
    tovix_close_device(&reopened);
    tovix_close_device(&handle);
    program.stop();
}

} // namespace
