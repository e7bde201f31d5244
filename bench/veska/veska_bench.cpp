// Speed of the secure link against baselines measured in the same run:
//  (a) bulk send_data of 64 KiB messages between two nodes on loopback
//      against raw AES-GCM encryption of the same bytes in one thread;
//  (b) a 64-byte message echoed by the peer's data handler against a raw
//      TCP echo of 64 bytes;
//  (c) connect with its handshake against a bare TCP connect;
// each on the first link version, and then the second link version's
// figures against the first's: bulk, echo, and connect with its handshake.
// Uses the node port 49150 on loopback; run as root, it moves into a
// network namespace of its own first, so that nothing else on the machine
// meets its port.
#include "support/loopback.h"
#include "support/private_network.h"
#include "support/summary.h"
#include "veska/veska.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace veska;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr size_t bulk_size = 64 * 1024;
constexpr int bulk_count = 3000; // about 190 MiB per round
constexpr size_t echo_size = 64;
constexpr int echo_count = 5000;
constexpr int connect_count = 300;
// Each figure is the best of this many rounds, raw and link interleaved, so
// that load from elsewhere on the machine distorts the ratios less.
constexpr int rounds = 5;

double seconds(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// What the server's handler has seen, and the client's echo.
std::atomic<uint64_t> received_bytes{0};
std::mutex wake_mutex;
std::condition_variable wake;
Veska *server_node = nullptr;
bool echo_mode = false;
bool reply_arrived = false;

void server_data(uint32_t id, std::vector<uint8_t> data) {
    if (echo_mode) {
        server_node->send_data(id, std::move(data));
        return;
    }
    uint64_t total = received_bytes += data.size();
    if (total >= uint64_t(bulk_size) * bulk_count) {
        std::lock_guard<std::mutex> lock(wake_mutex);
        wake.notify_all();
    }
}

void client_data(uint32_t, std::vector<uint8_t>) {
    std::lock_guard<std::mutex> lock(wake_mutex);
    reply_arrived = true;
    wake.notify_all();
}

double raw_cipher_mib_s() {
    std::vector<uint8_t> plain(bulk_size, 0x42), out(bulk_size + 16);
    uint8_t key[16] = {1}, iv[16] = {2};
    CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption cipher;
    cipher.SetKeyWithIV(key, 16, iv, 16);
    auto start = clock_type::now();
    for (int i = 0; i < bulk_count; ++i) {
        cipher.EncryptAndAuthenticate(out.data(), out.data() + bulk_size, 16, iv, 16, nullptr, 0,
                                      plain.data(), bulk_size);
        memcpy(iv, out.data() + bulk_size, 16);
    }
    return bulk_count * (bulk_size / 1048576.0) / seconds(start);
}

// Two cipher threads at once: shows whether the machine's two processors
// share one core's cipher units (then each gets about half).
double raw_cipher_two_threads_mib_s() {
    double other = 0;
    std::thread second([&other] { other = raw_cipher_mib_s(); });
    double first = raw_cipher_mib_s();
    second.join();
    return first + other;
}

double link_mib_s(Veska &client, uint32_t id) {
    std::vector<uint8_t> message(bulk_size, 0x42);
    received_bytes = 0;
    auto start = clock_type::now();
    for (int i = 0; i < bulk_count; ++i)
        client.send_data(id, message);
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake.wait(lock, [] { return received_bytes >= uint64_t(bulk_size) * bulk_count; });
    return bulk_count * (bulk_size / 1048576.0) / seconds(start);
}

double raw_echo_us() {
    uint16_t port;
    int listener = listen_loopback(port);
    std::thread echo([listener] {
        int fd = accept(listener, nullptr, nullptr);
        set_nodelay(fd);
        uint8_t buf[echo_size];
        while (read_full(fd, buf, echo_size))
            write(fd, buf, echo_size);
        close(fd);
    });
    int fd = connect_loopback(port);
    set_nodelay(fd);
    uint8_t buf[echo_size] = {7};
    auto start = clock_type::now();
    for (int i = 0; i < echo_count; ++i) {
        if (write(fd, buf, echo_size) != static_cast<ssize_t>(echo_size)) perror("write");
        read_full(fd, buf, echo_size);
    }
    double us = seconds(start) * 1e6 / echo_count;
    close(fd);
    echo.join();
    close(listener);
    return us;
}

double link_echo_us(Veska &client, uint32_t id) {
    echo_mode = true;
    std::vector<uint8_t> message(echo_size, 7);
    auto start = clock_type::now();
    for (int i = 0; i < echo_count; ++i) {
        {
            std::lock_guard<std::mutex> lock(wake_mutex);
            reply_arrived = false;
        }
        client.send_data(id, message);
        std::unique_lock<std::mutex> lock(wake_mutex);
        wake.wait(lock, [] { return reply_arrived; });
    }
    echo_mode = false;
    return seconds(start) * 1e6 / echo_count;
}

double raw_connect_us() {
    uint16_t port;
    int listener = listen_loopback(port);
    std::thread acceptor([listener] {
        for (int i = 0; i < connect_count; ++i)
            close(accept(listener, nullptr, nullptr));
    });
    double total = 0;
    for (int i = 0; i < connect_count; ++i) {
        auto start = clock_type::now();
        int fd = connect_loopback(port);
        total += seconds(start);
        // Wait until the peer has taken the connection and closed it, as the
        // link's handshake waits for its peer.
        uint8_t byte;
        read(fd, &byte, 1);
        close(fd);
    }
    acceptor.join();
    close(listener);
    return total * 1e6 / connect_count;
}

// Plain TCP on loopback with the same message size, for scale.
double raw_tcp_mib_s() {
    uint16_t port;
    int listener = listen_loopback(port);
    const size_t total = (bulk_size + 40) * bulk_count;
    std::thread reader([listener, total] {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buf(bulk_size + 40);
        size_t got = 0;
        while (got < total) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fd);
    });
    int fd = connect_loopback(port);
    std::vector<uint8_t> message(bulk_size + 40, 0x42);
    auto start = clock_type::now();
    for (int i = 0; i < bulk_count; ++i) {
        size_t sent = 0;
        while (sent < message.size()) {
            ssize_t n = write(fd, message.data() + sent, message.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    reader.join();
    double rate = bulk_count * (bulk_size / 1048576.0) / seconds(start);
    close(fd);
    close(listener);
    return rate;
}

double link_connect_us(Veska &client, link_choice version) {
    double total = 0;
    for (int i = 0; i < connect_count; ++i) {
        auto start = clock_type::now();
        uint32_t id = client.connect("127.0.0.1", version);
        total += seconds(start);
        if (id == 0) fprintf(stderr, "connect failed\n");
        client.disconnect(id);
    }
    return total * 1e6 / connect_count;
}

// The best figures of one link version.
struct figures {
    double bulk = 0, rtt = 1e9, conn = 1e9;
};

} // namespace

int main() {
    bool isolated = enter_private_network();
    Veska server("", true);
    server_node = &server;
    server.set_handler(server_data);
    server.connect();
    Veska client("", false);
    client.set_handler(client_data);
    const uint32_t first = client.connect("127.0.0.1", link_choice::v1);
    const uint32_t second = client.connect("127.0.0.1", link_choice::v2);
    if (first == 0 || second == 0) {
        fprintf(stderr, "cannot link the nodes on port %d\n", node_port);
        return 1;
    }

    double raw = 0, raw_two = 0, tcp = 0, raw_rtt = 1e9, raw_conn = 1e9;
    figures v1, v2;
    for (int round = 0; round < rounds; ++round) {
        raw = std::max(raw, raw_cipher_mib_s());
        raw_two = std::max(raw_two, raw_cipher_two_threads_mib_s());
        v1.bulk = std::max(v1.bulk, link_mib_s(client, first));
        v2.bulk = std::max(v2.bulk, link_mib_s(client, second));
        tcp = std::max(tcp, raw_tcp_mib_s());
        raw_rtt = std::min(raw_rtt, raw_echo_us());
        v1.rtt = std::min(v1.rtt, link_echo_us(client, first));
        v2.rtt = std::min(v2.rtt, link_echo_us(client, second));
    }
    client.disconnect(first);
    client.disconnect(second);
    for (int round = 0; round < rounds; ++round) {
        raw_conn = std::min(raw_conn, raw_connect_us());
        v1.conn = std::min(v1.conn, link_connect_us(client, link_choice::v1));
        v2.conn = std::min(v2.conn, link_connect_us(client, link_choice::v2));
    }
    printf("network: %s\n", isolated ? "private namespace" : "the machine's loopback (not root)");
    printf("first link version:\n");
    printf("(a) bulk 64 KiB messages: link %.0f MiB/s, raw AES-GCM %.0f MiB/s, ratio %.2f (target >= 0.80)\n",
           v1.bulk, raw, v1.bulk / raw);
    printf("    for scale: plain TCP on loopback %.0f MiB/s, link / plain TCP %.2f; raw AES-GCM in two "
           "threads at once %.0f MiB/s together\n",
           tcp, v1.bulk / tcp, raw_two);
    printf("(b) 64-byte echo: link %.1f us, raw TCP %.1f us, ratio %.2f (target <= 2.00)\n", v1.rtt, raw_rtt,
           v1.rtt / raw_rtt);
    printf("(c) connect: link with handshake %.1f us, bare TCP %.1f us, ratio %.2f (target <= 5.00)\n",
           v1.conn, raw_conn, v1.conn / raw_conn);
    printf("second link version against the first:\n");
    printf("(d) bulk 64 KiB messages: v2 %.0f MiB/s, v1 %.0f MiB/s, ratio %.2f\n", v2.bulk, v1.bulk,
           v2.bulk / v1.bulk);
    printf("(e) 64-byte echo: v2 %.1f us, v1 %.1f us, ratio %.2f (target <= 1.10)\n", v2.rtt, v1.rtt,
           v2.rtt / v1.rtt);
    printf("(f) connect with handshake: v2 %.1f us, v1 %.1f us, ratio %.2f (target < 2.00)\n", v2.conn,
           v1.conn, v2.conn / v1.conn);
    char text[96];
    snprintf(text, sizeof text, "%.0f MiB/s vs raw AES-GCM %.0f MiB/s", v1.bulk, raw);
    print_summary("bulk 64 KiB send_data / raw AES-GCM", text, v1.bulk / raw, ">=", 0.8);
    snprintf(text, sizeof text, "%.1f us vs raw TCP %.1f us", v1.rtt, raw_rtt);
    print_summary("link 64-byte echo / raw TCP echo", text, v1.rtt / raw_rtt, "<=", 2.0);
    snprintf(text, sizeof text, "%.1f us vs bare TCP %.1f us", v1.conn, raw_conn);
    print_summary("connect with handshake / bare TCP connect", text, v1.conn / raw_conn, "<=", 5.0);
    snprintf(text, sizeof text, "%.0f MiB/s vs v1 %.0f MiB/s", v2.bulk, v1.bulk);
    printf("summary|link v2 / v1: bulk 64 KiB|%s|%.2f|report|-\n", text, v2.bulk / v1.bulk);
    snprintf(text, sizeof text, "%.1f us vs v1 %.1f us", v2.rtt, v1.rtt);
    print_summary("link v2 / v1: 64-byte echo", text, v2.rtt / v1.rtt, "<=", 1.1);
    snprintf(text, sizeof text, "%.1f us vs v1 %.1f us", v2.conn, v1.conn);
    print_summary("link v2 / v1: connect with handshake", text, v2.conn / v1.conn, "<", 2.0);
    return 0;
}
