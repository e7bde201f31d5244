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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
    veska::Veska stranger("", false, false);
    veska::user_id_t uid{};
    uid[0] = 0x42;
    veska::aes_key_t key{};
    key[0] = 0x42;
    for (const veska::user_t &user : stranger.list_users_local())
        stranger.del_user_local(user.uid);
    stranger.add_user_local("stranger", key, uid, veska::role_master);
    EXPECT_EQ(stranger.connect("127.0.0.1", ""), 0u);
    std::string output = program.read_until("link refused", 5000);
    EXPECT_NE(output.find("client 127.0.0.1: link refused: key not found"), std::string::npos) << output;
    program.stop();
}

// SIGTERM while a device request waits at the adapter: it ends with status
// 0, and the client's request fails with the link.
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
        EXPECT_EQ(request.result(), result_error);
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
