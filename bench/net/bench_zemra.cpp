// Network device requests through the library against baselines measured in
// the same run, all on loopback:
//  - one request round trip against a raw TCP exchange of the same sizes and
//    against a libmodbus TCP "read 8 registers" round trip;
//  - the second secure link version against the first (link=v2, link=v1):
//    a request round trip, and a device open (connect, handshake, open);
//  - 16 devices driven from 16 threads against 16 raw TCP clients;
//  - with --devices N: N devices open on one adapter, requests from 8 threads
//    (median and 99th percentile latency, aggregate rate, memory per device).
// The adapter and the baseline servers run in a child process, so that the
// client's memory is its own. Run as root, the bench moves into a network
// namespace of its own first, so that nothing else meets the node port.
#include "net/adapter_messages.h"
#include "support/loopback.h"
#include "support/private_network.h"
#include "support/summary.h"
#include "tovix.h"

#include <modbus/modbus.h>
#include <veska/veska.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t response_size = 16;
// The raw baseline exchanges a device request's and a reply's sizes.
constexpr size_t request_size = adapter_messages::device_request_size(0);
constexpr size_t reply_size = adapter_messages::device_reply_size(response_size);
constexpr int modbus_register_count = 8;
constexpr int single_rounds = 6000; // per path, in blocks of block_rounds
constexpr int block_rounds = 100;
constexpr int parallel_clients = 16;
constexpr int parallel_rounds = 100; // per client and phase
constexpr int parallel_phases = 6;
constexpr int open_blocks = 10;
constexpr int open_block_rounds = 20; // device opens per block and link version
constexpr int scale_threads = 8;
constexpr int scale_rounds = 4000; // per measurement, over all threads

// An adapter that answers every message at once.
veska::Veska *adapter_node = nullptr;

void answer_at_once(uint32_t id, std::vector<uint8_t> message) {
    using namespace adapter_messages;
    header_t header{};
    decode_header(message, &header);
    std::vector<uint8_t> reply;
    if (header.type == device_request_type)
        reply = encode_device_reply(header.serial, 0, std::vector<uint8_t>(response_size, 0));
    else
        reply = encode_reply(header.type, header.serial, header.type == open_device_type ? 1 : 0, nullptr, 0);
    try {
        adapter_node->send_data(id, reply);
    } catch (const std::exception &) {
    }
}

// A loopback TCP server on an ephemeral port with one thread per client.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int)> serve_client) : serve_client_(std::move(serve_client)) {
        listener_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                set_nodelay(fd);
                std::thread([this, fd] {
                    serve_client_(fd);
                    close(fd);
                }).detach();
            }
        });
        thread_.detach(); // the child process ends with _exit
    }
    uint16_t port() const { return port_; }

  private:
    std::function<void(int)> serve_client_;
    int listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

void serve_raw(int fd) {
    uint8_t request[request_size], reply[reply_size] = {};
    while (read_full(fd, request, sizeof request))
        send(fd, reply, sizeof reply, 0);
}

modbus_mapping_t *modbus_registers = nullptr;

void serve_modbus(int fd) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_set_socket(ctx, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int length = modbus_receive(ctx, query);
        if (length < 0) break;
        if (length > 0 && modbus_reply(ctx, query, length, modbus_registers) < 0) break;
    }
    modbus_set_socket(ctx, -1); // the caller closes fd
    modbus_free(ctx);
}

struct server_ports {
    uint16_t raw;
    uint16_t modbus;
};

// The child process: the bench adapter on the node port, the raw TCP server
// and the Modbus server, until the parent closes its end of control_fd.
[[noreturn]] void run_servers(int report_fd, int control_fd) {
    veska::Veska node("", true);
    adapter_node = &node;
    node.set_handler(answer_at_once);
    node.connect(); // returns once the node listens
    modbus_registers = modbus_mapping_new(0, 0, modbus_register_count, 0);
    LoopbackServer raw(serve_raw);
    LoopbackServer modbus(serve_modbus);
    server_ports ports{raw.port(), modbus.port()};
    if (write(report_fd, &ports, sizeof ports) != sizeof ports) _exit(1);
    char byte;
    while (read(control_fd, &byte, 1) > 0) {
    }
    _exit(0);
}

class Servers {
  public:
    Servers() {
        int report[2], control[2];
        if (pipe(report) != 0 || pipe(control) != 0) fail("pipe");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            close(report[0]);
            close(control[1]);
            run_servers(report[1], control[0]);
        }
        close(report[1]);
        close(control[0]);
        control_ = control[1];
        if (read(report[0], &ports_, sizeof ports_) != sizeof ports_)
            fail("the server process did not start");
        close(report[0]);
    }
    ~Servers() {
        close(control_);
        waitpid(pid_, nullptr, 0);
    }
    const server_ports &ports() const { return ports_; }
    [[noreturn]] static void fail(const char *what) {
        fprintf(stderr, "bench_zemra: %s\n", what);
        exit(1);
    }

  private:
    pid_t pid_;
    int control_;
    server_ports ports_{};
};

int connect_raw(uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) Servers::fail("raw connect");
    set_nodelay(fd);
    return fd;
}

bool raw_round_trip(int fd) {
    uint8_t request[request_size] = {}, reply[reply_size];
    return send(fd, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request) &&
           read_full(fd, reply, sizeof reply);
}

modbus_t *connect_modbus(uint16_t port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr || modbus_connect(ctx) != 0) Servers::fail("modbus connect");
    return ctx;
}

bool modbus_round_trip(modbus_t *ctx) {
    uint16_t registers[modbus_register_count];
    return modbus_read_registers(ctx, 0, modbus_register_count, registers) == modbus_register_count;
}

bool library_round_trip(int handle) {
    channel_for_line_t line;
    return tovix_get_channel_for_line_a(handle, &line) == result_ok;
}

// query: URI parameters, "?link=v1" for example.
int open_device(unsigned serial, const std::string &query = std::string()) {
    int handle = tovix_open_device(("ze-mra://127.0.0.1/" + std::to_string(serial) + query).c_str());
    if (handle < 0) Servers::fail("cannot open a network device on the bench adapter");
    return handle;
}

// Seconds per round, over rounds rounds of fn.
template <typename F> double per_round(int rounds, F fn) {
    auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        if (!fn()) Servers::fail("round failed");
    return std::chrono::duration<double>(clock_type::now() - start).count() / rounds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    for (auto &t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (failures.load() != 0) Servers::fail("rounds failed");
    return clients * rounds / seconds;
}

void small_device_counts(const server_ports &ports) {
    std::vector<int> handles;
    for (unsigned serial = 1; serial <= parallel_clients; ++serial)
        handles.push_back(open_device(serial));
    std::vector<int> raw_clients;
    for (int c = 0; c < parallel_clients; ++c)
        raw_clients.push_back(connect_raw(ports.raw));
    modbus_t *modbus = connect_modbus(ports.modbus);

    // Warm up every path, then take turns in short blocks and keep each
    // path's median block, so that a burst of load elsewhere hits all alike.
    per_round(200, [&] { return library_round_trip(handles[0]); });
    per_round(200, [&] { return raw_round_trip(raw_clients[0]); });
    per_round(200, [&] { return modbus_round_trip(modbus); });
    std::vector<double> library_blocks, raw_blocks, modbus_blocks;
    for (int block = 0; block < single_rounds / block_rounds; ++block) {
        library_blocks.push_back(per_round(block_rounds, [&] { return library_round_trip(handles[0]); }));
        raw_blocks.push_back(per_round(block_rounds, [&] { return raw_round_trip(raw_clients[0]); }));
        modbus_blocks.push_back(per_round(block_rounds, [&] { return modbus_round_trip(modbus); }));
    }
    const double library = median(library_blocks), raw = median(raw_blocks),
                 modbus_time = median(modbus_blocks);
    printf("single round trip: library %.1f us, raw TCP %.1f us, libmodbus read 8 registers %.1f us\n",
           library * 1e6, raw * 1e6, modbus_time * 1e6);
    printf("  library / raw TCP %.2f (target <= 1.6), library / libmodbus %.2f (target < 1.0), "
           "libmodbus / raw TCP %.2f\n",
           library / raw, library / modbus_time, modbus_time / raw);
    char figures[160];
    snprintf(figures, sizeof figures, "%.1f us vs raw TCP %.1f us", library * 1e6, raw * 1e6);
    print_summary("ze-mra request / raw TCP exchange", figures, library / raw, "<=", 1.6);
    snprintf(figures, sizeof figures, "%.1f us vs libmodbus %.1f us", library * 1e6, modbus_time * 1e6);
    print_summary("ze-mra request / libmodbus read 8 registers", figures, library / modbus_time, "<", 1.0);

    double library_rate = 0, raw_rate = 0;
    for (int phase = 0; phase < parallel_phases; ++phase) {
        library_rate += aggregate_rate(parallel_clients, parallel_rounds,
                                       [&](int c) { return library_round_trip(handles[c]); }) /
                        parallel_phases;
        raw_rate += aggregate_rate(parallel_clients, parallel_rounds,
                                   [&](int c) { return raw_round_trip(raw_clients[c]); }) /
                    parallel_phases;
    }
    printf("%d devices from %d threads: library %.0f requests/s, raw TCP %.0f requests/s, ratio %.2f "
           "(target >= 0.8)\n",
           parallel_clients, parallel_clients, library_rate, raw_rate, library_rate / raw_rate);
    snprintf(figures, sizeof figures, "%.0f/s vs raw TCP %.0f/s", library_rate, raw_rate);
    print_summary("16 devices x 16 threads / 16 raw TCP clients", figures, library_rate / raw_rate,
                  ">=", 0.8);

    modbus_close(modbus);
    modbus_free(modbus);
    for (int fd : raw_clients)
        close(fd);
    for (int &handle : handles)
        tovix_close_device(&handle);
}

// The second link version against the first, taking turns in short blocks
// as above: a request round trip, and a device open with its link.
void link_versions() {
    int on_v1 = open_device(1, "?link=v1"), on_v2 = open_device(1, "?link=v2");
    per_round(200, [&] { return library_round_trip(on_v1); });
    per_round(200, [&] { return library_round_trip(on_v2); });
    std::vector<double> v1_blocks, v2_blocks;
    for (int block = 0; block < single_rounds / block_rounds; ++block) {
        v1_blocks.push_back(per_round(block_rounds, [&] { return library_round_trip(on_v1); }));
        v2_blocks.push_back(per_round(block_rounds, [&] { return library_round_trip(on_v2); }));
    }
    tovix_close_device(&on_v1);
    tovix_close_device(&on_v2);
    const double request_v1 = median(v1_blocks), request_v2 = median(v2_blocks);

    auto open_and_close = [](const char *query) {
        int handle = open_device(1, query);
        return tovix_close_device(&handle) == result_ok;
    };
    std::vector<double> open_v1_blocks, open_v2_blocks;
    for (int block = 0; block < open_blocks; ++block) {
        open_v1_blocks.push_back(per_round(open_block_rounds, [&] { return open_and_close("?link=v1"); }));
        open_v2_blocks.push_back(per_round(open_block_rounds, [&] { return open_and_close("?link=v2"); }));
    }
    const double open_v1 = median(open_v1_blocks), open_v2 = median(open_v2_blocks);

    printf(
        "link versions: request round trip v2 %.1f us, v1 %.1f us, ratio %.2f (target <= 1.10); device open "
        "v2 %.0f us, v1 %.0f us, ratio %.2f (target < 2.0)\n",
        request_v2 * 1e6, request_v1 * 1e6, request_v2 / request_v1, open_v2 * 1e6, open_v1 * 1e6,
        open_v2 / open_v1);
    char figures[160];
    snprintf(figures, sizeof figures, "%.1f us vs %.1f us", request_v2 * 1e6, request_v1 * 1e6);
    print_summary("ze-mra request on link v2 / link v1", figures, request_v2 / request_v1, "<=", 1.1);
    snprintf(figures, sizeof figures, "%.0f us vs %.0f us", open_v2 * 1e6, open_v1 * 1e6);
    print_summary("ze-mra open (connect, handshake) v2 / v1", figures, open_v2 / open_v1, "<", 2.0);
}

size_t resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f == nullptr || fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    if (f != nullptr) fclose(f);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct latencies {
    double median_us;
    double p99_us;
    double rate; // requests per second, all threads together
};

// Requests from threads threads, thread t using devices t, t + threads, ...
latencies measure_requests(const std::vector<int> &handles, int threads, int total_rounds) {
    std::vector<std::vector<double>> samples(threads);
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    auto start = clock_type::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            size_t next = static_cast<size_t>(t) % handles.size();
            for (int i = 0; i < total_rounds / threads; ++i) {
                auto begin = clock_type::now();
                if (!library_round_trip(handles[next])) ++failures;
                samples[t].push_back(
                    std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
                next = (next + static_cast<size_t>(threads)) % handles.size();
            }
        });
    for (auto &w : workers)
        w.join();
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (failures.load() != 0) Servers::fail("requests failed");
    std::vector<double> all;
    for (auto &s : samples)
        all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / seconds};
}

void many_devices(int count) {
    std::vector<int> handles{open_device(1)};
    measure_requests(handles, 1, 500); // warm-up
    latencies one = measure_requests(handles, 1, scale_rounds);
    size_t resident_one = resident_bytes();
    for (int serial = 2; serial <= count; ++serial)
        handles.push_back(open_device(static_cast<unsigned>(serial)));
    size_t resident_all = resident_bytes();
    latencies all_single = measure_requests(handles, 1, scale_rounds);
    latencies all_parallel = measure_requests(handles, scale_threads, scale_rounds);
    double per_device_kib =
        (static_cast<double>(resident_all) - static_cast<double>(resident_one)) / (count - 1) / 1024.0;

    printf("%d devices open on one adapter:\n", count);
    printf("  one thread: median %.1f us (one device open: %.1f us), ratio %.2f (target <= 1.5)\n",
           all_single.median_us, one.median_us, all_single.median_us / one.median_us);
    printf("  %d threads: median %.1f us, 99th percentile %.1f us, %.0f requests/s\n", scale_threads,
           all_parallel.median_us, all_parallel.p99_us, all_parallel.rate);
    printf("  client memory per open device: %.1f KiB (target <= 256)\n", per_device_kib);
    char figures[160];
    snprintf(figures, sizeof figures, "median %.1f us vs %.1f us", all_single.median_us, one.median_us);
    print_summary("1000 devices open: median latency / one open", figures,
                  all_single.median_us / one.median_us, "<=", 1.5);
    snprintf(figures, sizeof figures, "%d threads: median %.1f us, p99 %.1f us, %.0f/s", scale_threads,
             all_parallel.median_us, all_parallel.p99_us, all_parallel.rate);
    print_summary_figure("1000 devices open: requests from 8 threads", figures, "report", "-");
    snprintf(figures, sizeof figures, "%.1f KiB per device", per_device_kib);
    print_summary_figure("client memory per open idle device", figures, "<= 256 KiB",
                         per_device_kib <= 256 ? "met" : "MISSED");

    for (int &handle : handles)
        tovix_close_device(&handle);
}

} // namespace

int main(int argc, char **argv) {
    int device_count = 0;
    if (argc == 3 && strcmp(argv[1], "--devices") == 0) device_count = atoi(argv[2]);
    if (argc != 1 && device_count < 2) {
        fprintf(stderr, "usage: bench_zemra [--devices N]   (N >= 2)\n");
        return 2;
    }
    bool isolated = enter_private_network();
    Servers servers; // forked before any thread of this process starts
    printf("network: %s\n", isolated ? "private namespace" : "the machine's loopback (not root)");
    if (device_count > 0)
        many_devices(device_count);
    else {
        small_device_counts(servers.ports());
        link_versions();
    }
    return 0;
}
