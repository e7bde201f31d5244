// Round trip of a network device request through the library against a raw
// TCP exchange of the same message sizes, both on loopback, in one run.
#include "net/adapter_messages.h"
#include "tovix.h"

#include <veska/veska.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kRequestSize = 32;      // a device request without payload
constexpr size_t kReplySize = 28 + 16;   // a reply with a 16-byte response
constexpr int kSingleRounds = 3000;
constexpr int kParallelClients = 16;
constexpr int kParallelRounds = 500;

veska::Veska *adapter_node = nullptr;

// An adapter that answers every message at once.
void answer_at_once(uint32_t id, std::vector<uint8_t> message) {
    uint32_t type = adapter_protocol::get_be32(&message[4]);
    std::vector<uint8_t> reply(type == 3 ? kReplySize : 28, 0);
    std::copy(message.begin(), message.begin() + 24, reply.begin());
    adapter_protocol::put_be32(&reply[4], type == 3 ? adapter_protocol::kDeviceReply : type);
    if (type == 1) reply[27] = 1;
    try {
        adapter_node->send_data(id, reply);
    } catch (const std::exception &) {
    }
}

bool read_full(int fd, uint8_t *buf, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, buf, size, 0);
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A raw TCP server on loopback: one thread per client, each request answered
// with a reply of the same size as the adapter's.
class RawServer {
public:
    RawServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listener_, 64);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([fd] {
                    uint8_t request[kRequestSize], reply[kReplySize] = {};
                    while (read_full(fd, request, sizeof request)) send(fd, reply, sizeof reply, 0);
                    close(fd);
                }).detach();
            }
        });
    }
    ~RawServer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    int connect_client() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

private:
    int listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

bool raw_round_trip(int fd) {
    uint8_t request[kRequestSize] = {}, reply[kReplySize];
    return send(fd, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request) &&
           read_full(fd, reply, sizeof reply);
}

bool library_round_trip(int handle) {
    channel_for_line_t line;
    return tovix_get_channel_for_line_a(handle, &line) == result_ok;
}

// Seconds per round, over rounds rounds of fn.
template <typename F> double per_round(int rounds, F fn) {
    auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        if (!fn()) {
            fprintf(stderr, "round failed\n");
            exit(1);
        }
    return std::chrono::duration<double>(clock_type::now() - start).count() / rounds;
}

// Rounds per second of clients threads each running rounds rounds.
template <typename F> double aggregate_rate(int clients, int rounds, F fn_for_client) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    auto start = clock_type::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < rounds; ++i)
                if (!fn_for_client(c)) ++failures;
        });
    for (auto &t : threads) t.join();
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (failures.load() != 0) {
        fprintf(stderr, "%d rounds failed\n", failures.load());
        exit(1);
    }
    return clients * rounds / seconds;
}

} // namespace

int main() {
    veska::Veska::initialize_network();
    veska::Veska node("", true, false);
    adapter_node = &node;
    node.set_handler(answer_at_once);
    node.connect();
    RawServer raw;

    std::vector<int> handles;
    for (int attempt = 0; attempt < 100 && handles.empty(); ++attempt) {
        int handle = tovix_open_device("ze-mra://127.0.0.1/1");
        if (handle >= 0) handles.push_back(handle);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20)); // listener still starting
    }
    while (handles.size() < kParallelClients) {
        int handle = tovix_open_device(("ze-mra://127.0.0.1/" + std::to_string(handles.size() + 1)).c_str());
        if (handle < 0) {
            fprintf(stderr, "cannot open a network device on the bench adapter\n");
            return 1;
        }
        handles.push_back(handle);
    }
    std::vector<int> raw_clients;
    for (int c = 0; c < kParallelClients; ++c) raw_clients.push_back(raw.connect_client());

    // Warm up both paths, then alternate so that drift hits both alike.
    per_round(200, [&] { return library_round_trip(handles[0]); });
    per_round(200, [&] { return raw_round_trip(raw_clients[0]); });
    double library = 0, baseline = 0;
    for (int pass = 0; pass < 3; ++pass) {
        library += per_round(kSingleRounds, [&] { return library_round_trip(handles[0]); });
        baseline += per_round(kSingleRounds, [&] { return raw_round_trip(raw_clients[0]); });
    }
    printf("single round trip: library %.1f us, raw TCP %.1f us, ratio %.2f (target <= 2.5)\n", library / 3 * 1e6,
           baseline / 3 * 1e6, library / baseline);

    double library_rate = aggregate_rate(kParallelClients, kParallelRounds,
                                         [&](int c) { return library_round_trip(handles[c]); });
    double raw_rate = aggregate_rate(kParallelClients, kParallelRounds,
                                     [&](int c) { return raw_round_trip(raw_clients[c]); });
    printf("%d devices from %d threads: library %.0f requests/s, raw TCP %.0f requests/s, ratio %.2f\n",
           kParallelClients, kParallelClients, library_rate, raw_rate, library_rate / raw_rate);

    for (int fd : raw_clients) close(fd);
    for (int &handle : handles) tovix_close_device(&handle);
    return 0;
}
