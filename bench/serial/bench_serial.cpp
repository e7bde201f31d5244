// Round trip of tovix_get_channel_for_line_a against the simulated device on
// a pseudo-terminal, next to the same bytes exchanged directly on a
// descriptor of the same line (write "gcha", read the 22-byte answer).
// The two alternate within one loop, so a busy machine slows both alike.
#include "sim_servers.h"
#include "support/round_trip.h"
#include "tovix.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<tovix_sim::PtyServer> sim;
round_trip_figures figures;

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
    // A second descriptor on the line the library set up (raw, 115200 8N2,
    // VTIME 5); the library's lock is advisory and the two never overlap.
    measure_round_trip(
        state, sim->uri(), [] { return open(sim->path().c_str(), O_RDWR | O_NOCTTY); }, raw_exchange,
        &figures);
}

BENCHMARK(round_trip)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    sim = std::make_unique<tovix_sim::PtyServer>();
    benchmark::RunSpecifiedBenchmarks();
    sim.reset();
    benchmark::Shutdown();
    report_round_trip("serial", figures, 1.5);
    return 0;
}
