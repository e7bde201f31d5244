// tovix-adapter under a thousand clients, each holding a device open, with
// one device that never answers beside one that does: the adapter's memory
// and threads stay small (printed before and after), and the silent device
// holds up no request to the other one.
#include "connection.h"
#include "net/adapter_messages.h"
#include "sim_servers.h"
#include "support/child_process.h"
#include "veska_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace adapter_messages;
using veska_test::bytes;

constexpr int clients = 1000;
constexpr uint32_t working_serial = 1, silent_serial = 2;

// A field of /proc/PID/status ("VmRSS", "Threads"), as a number.
size_t status_field(int pid, const std::string &name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
    return 0;
}

// A client link made by hand, so that each can come from its own loopback
// address (the adapter caps links per address).
struct Client {
    Client(veska::Veska &node, const std::string &from) {
        auto *sock = new veska::Socket;
        sock->create(SOCK_STREAM);
        sock->bind(0, from.c_str());
        if (!sock->connect("127.0.0.1", veska::node_port, 5000))
            throw std::runtime_error("connect timed out");
        link.reset(new veska::Connection(&node, sock, veska_test::next_test_id(), true));
        link->exchange_deadline = veska::exchange_deadline_from_now();
        link->initial_exchange(veska::bcast_data_t());
        sock->set_receive_timeout(15000); // a reply that never comes fails the test, not hangs it
    }
    bytes ask(const bytes &message) {
        link->send_packet(veska::PacketData, message);
        return link->recv_packet().data;
    }
    bool open(uint32_t serial) {
        bool opened = false;
        return decode_open_reply(ask(encode_open(serial)), &opened) && opened;
    }
    bytes read_line_a(uint32_t serial) { return encode_device_request(serial, "gcha", nullptr, 0, 16); }
    std::unique_ptr<veska::Connection> link;
};

// Reads a program's output all along, so that its writes never wait.
class OutputDrain {
  public:
    explicit OutputDrain(int fd)
        : thread_([this, fd] {
              char buf[4096];
              while (!done_) {
                  pollfd p{fd, POLLIN, 0};
                  if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) return;
              }
          }) {}
    ~OutputDrain() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(AdapterLoad, AThousandClientsAndASilentDeviceBesideAWorkingOne) {
    // Descriptors for a thousand links on each side; the adapter inherits the limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 2 * clients + 100u);

    tovix_sim::UdpServer working;
    // A serial device that never answers: a pseudo-terminal nobody reads.
    const int silent = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(grantpt(silent), 0);
    ASSERT_EQ(unlockpt(silent), 0);
    const std::string silent_path = ptsname(silent);

    Process adapter({TOVIX_ADAPTER, "--device", "1=" + working.uri(), "--device", "2=com:" + silent_path});
    ASSERT_NE(adapter.read_until("listening", 5000).find("listening"), std::string::npos);
    OutputDrain drain(adapter.out);
    const size_t rss_before = status_field(adapter.pid, "VmRSS"),
                 threads_before = status_field(adapter.pid, "Threads");

    veska::Veska node("", false);
    std::vector<std::unique_ptr<Client>> links;
    for (int i = 0; i < clients; ++i) {
        // 200 links from each of 127.0.0.2 to 127.0.0.6.
        try {
            links.emplace_back(new Client(node, "127.0.0." + std::to_string(2 + i / 200)));
        } catch (const std::exception &e) {
            FAIL() << "client " << i << ": " << e.what();
        }
        ASSERT_TRUE(links.back()->open(i == 0 ? silent_serial : working_serial)) << "client " << i;
    }
    const size_t rss_after = status_field(adapter.pid, "VmRSS"),
                 threads_after = status_field(adapter.pid, "Threads");
    printf(
        "tovix-adapter with %d clients, each holding a device open: resident memory %zu KiB (%zu KiB before "
        "them), %zu threads (%zu before)\n",
        clients, rss_after, rss_before, threads_after, threads_before);
    EXPECT_LT(threads_after, 16u + 2u) << "at most 16 threads and one per device";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // they keep their own heaps
    EXPECT_LT(rss_after, 32u * 1024u) << "KiB";
#endif

    // The silent device holds its request for its 10 s; requests to the
    // working device go on meanwhile, each answered at once.
    links[0]->link->send_packet(veska::PacketData, links[0]->read_line_a(silent_serial));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double slowest = 0;
    for (int i = 1; i <= 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bytes reply = links[i * 19]->ask(links[i * 19]->read_line_a(working_serial));
        slowest = std::max(slowest, veska_test::seconds_since(start));
        reply_t decoded{};
        ASSERT_TRUE(decode_reply(reply, &decoded));
        EXPECT_EQ(decoded.type, device_reply_type);
        EXPECT_EQ(decoded.result, 0);
    }
    printf("slowest of 50 requests to the working device while the silent one holds its request: %.1f ms\n",
           slowest * 1000);
    EXPECT_LT(slowest, 3.0) << "a request to the working device waited for the silent one";

    // The silent request is still in progress: stop at once rather than wait for it.
    kill(adapter.pid, SIGKILL);
    adapter.wait();
    close(silent);
}

} // namespace
