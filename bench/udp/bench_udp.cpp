// tovix_get_channel_for_line_a against the simulated device on loopback UDP,
// next to the same bytes exchanged on a plain socket ("gcha" out, the
// 22-byte answer back). Raw and library exchanges alternate, so a busy
// machine slows both alike. Then 8 devices driven from 8 threads at once,
// against 8 raw clients, in alternating phases.
#include "sim_servers.h"
#include "support/round_trip.h"
#include "support/summary.h"
#include "tovix.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The device for the single round trip. main creates it before the benchmarks run and resets it
// before eight_devices starts its own eight servers.
std::unique_ptr<tovix_sim::UdpServer> sim;
// Filled by measure_round_trip. While raw_ns stays 0, for instance after the benchmark was
// skipped, report_round_trip prints nothing.
round_trip_figures figures;

// A connected UDP socket, so send and recv need no address and recv takes only datagrams from that
// port. Returns -1 when socket or connect fails.
int raw_client(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Sums received datagrams until at least 22 bytes have arrived, and succeeds only on exactly 22.
// One 22-byte datagram, or 10 then 12, gives true. A 30-byte datagram overshoots and fails.
bool raw_exchange(int fd) {
    if (send(fd, "gcha", 4, 0) != 4) return false;
    uint8_t answer[64];
    size_t got = 0;
    while (got < 22) {
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == 22;
}

void round_trip(benchmark::State &state) {
    // The library handle and the raw socket both address the same simulated server, taking turns
    // inside each iteration.
    measure_round_trip(
        state, sim->uri(), [] { return raw_client(sim->port()); }, raw_exchange, &figures);
}

BENCHMARK(round_trip)->UseRealTime()->MinTime(3.0);

// Exchanges per second of 8 threads, each on its own device, for one phase.
template <typename Exchange>
double parallel_rate(const std::vector<int> &ids, Exchange exchange, std::chrono::milliseconds phase) {
    // One failed exchange in any thread makes the whole phase report a rate of 0.
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // The clock starts before the threads are created and stops after they join, so thread
    // start-up counts. For example, 40000 exchanges over 0.41 s give about 97600/s.
    auto start = steady::now();
    for (int id : ids)
        threads.emplace_back([&, id] {
            long count = 0;
            // A thread checks stop only between exchanges, so each thread may finish one exchange
            // after the phase ends.
            while (!stop) {
                if (!exchange(id)) {
                    failed = true;
                    break;
                }
                ++count;
            }
            total += count;
        });
    std::this_thread::sleep_for(phase);
    stop = true;
    for (auto &t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    return failed ? 0 : static_cast<double>(total) / seconds;
}

void eight_devices() {
    constexpr int device_count = 8;
    std::vector<std::unique_ptr<tovix_sim::UdpServer>> devices;
    std::vector<int> handles, sockets;
    // Device i gets its own server, and handle i and socket i both talk to it.
    for (int i = 0; i < device_count; ++i) {
        devices.push_back(std::make_unique<tovix_sim::UdpServer>());
        handles.push_back(tovix_open_device(devices.back()->uri().c_str()));
        sockets.push_back(raw_client(devices.back()->port()));
        if (handles.back() < 0 || sockets.back() < 0) {
            printf("8 devices: cannot open the devices\n");
            return;
        }
    }
    double library_rate = 0, raw_rate = 0;
    // Many short alternating phases, so a change in machine load hits both.
    const int phase_count = 10;
    for (int i = 0; i < phase_count; ++i) {
        // Each phase's rate is divided by phase_count, so the sum is the mean over 10 phases of
        // 400 ms, library first, then raw.
        library_rate +=
            parallel_rate(handles, library_exchange, std::chrono::milliseconds(400)) / phase_count;
        raw_rate += parallel_rate(sockets, raw_exchange, std::chrono::milliseconds(400)) / phase_count;
    }
    for (int &h : handles)
        tovix_close_device(&h);
    for (int fd : sockets)
        close(fd);
    // A rate of 0 can only come from a phase in which an exchange failed.
    if (library_rate > 0 && raw_rate > 0) {
        printf("8 devices from 8 threads: library %.0f exchanges/s, 8 raw clients %.0f exchanges/s, "
               "library at %.2f of raw (raw/library time ratio %.2fx)\n",
               library_rate, raw_rate, library_rate / raw_rate, raw_rate / library_rate);
        char text[96];
        snprintf(text, sizeof text, "%.0f/s vs raw %.0f/s, ratio %.2f", library_rate, raw_rate,
                 library_rate / raw_rate);
        print_summary_figure("udp 8 devices x 8 threads / 8 raw clients", text, "report", "-");
    } else
        printf("8 devices: an exchange failed\n");
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    sim = std::make_unique<tovix_sim::UdpServer>();
    benchmark::RunSpecifiedBenchmarks();
    sim.reset();
    benchmark::Shutdown();
    // 1.3 is the highest library/raw time ratio that still counts as met.
    report_round_trip("udp", figures, 1.3);
    eight_devices();
    return 0;
}
