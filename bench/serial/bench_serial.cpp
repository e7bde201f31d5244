// Round trip of tovix_get_channel_for_line_a against the simulated device on
// a pseudo-terminal, next to the same bytes exchanged directly on a
// descriptor of the same line (write "gcha", read the 22-byte answer).
// The two alternate within one loop, so a busy machine slows both alike.
#include "sim_servers.h"
#include "support/alternating.h"
#include "support/summary.h"
#include "tovix.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<tovix_sim::PtyServer> sim;
double raw_ns_per_exchange = 0;
double library_ns_per_exchange = 0;

bool raw_exchange(int fd) {
    if (write(fd, "gcha", 4) != 4) return false;
    uint8_t answer[22];
    size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = read(fd, answer + got, sizeof answer - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void round_trip(benchmark::State &state) {
    int handle = tovix_open_device(sim->uri().c_str());
    // A second descriptor on the line the library set up (raw, 115200 8N2,
    // VTIME 5); the library's lock is advisory and the two never overlap.
    int fd = open(sim->path().c_str(), O_RDWR | O_NOCTTY);
    if (handle < 0 || fd < 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    channel_for_line_t line;
    alternating_result result = time_alternating(
        state, [&] { return tovix_get_channel_for_line_a(handle, &line) == result_ok; },
        [&] { return raw_exchange(fd); });
    close(fd);
    tovix_close_device(&handle);
    raw_ns_per_exchange = result.raw_ns;
    library_ns_per_exchange = result.library_ns;
}

BENCHMARK(round_trip)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    sim = std::make_unique<tovix_sim::PtyServer>();
    benchmark::RunSpecifiedBenchmarks();
    sim.reset();
    benchmark::Shutdown();
    if (raw_ns_per_exchange > 0) {
        printf("serial round trip: library %.1f us, raw %.1f us, ratio %.2fx (target <= 1.5x)\n",
               library_ns_per_exchange / 1000, raw_ns_per_exchange / 1000,
               library_ns_per_exchange / raw_ns_per_exchange);
        char figures[96];
        snprintf(figures, sizeof figures, "%.1f us vs raw %.1f us", library_ns_per_exchange / 1000,
                 raw_ns_per_exchange / 1000);
        print_summary("serial round trip / raw exchange", figures,
                      library_ns_per_exchange / raw_ns_per_exchange, "<=", 1.5);
    }
    return 0;
}
