// The round trip both stream benchmarks measure: tovix_get_channel_for_line_a
// on the simulated device against the same bytes exchanged raw, taking turns.
#pragma once

#include "support/alternating.h"
#include "support/summary.h"
#include "tovix.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

struct round_trip_figures {
    double library_ns = 0; // per exchange; 0 until measured
    double raw_ns = 0;
};

inline bool library_exchange(int handle) {
    channel_for_line_t line;
    return tovix_get_channel_for_line_a(handle, &line) == result_ok;
}

// Opens the device at uri, then the raw descriptor (open_raw returns it, or
// -1), and times both exchanges into figures.
template <typename OpenRaw, typename RawExchange>
void measure_round_trip(benchmark::State &state, const std::string &uri, OpenRaw open_raw,
                        RawExchange raw_exchange, round_trip_figures *figures) {
    int handle = tovix_open_device(uri.c_str());
    int fd = open_raw();
    if (handle < 0 || fd < 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    alternating_result result = time_alternating(
        state, [&] { return library_exchange(handle); }, [&] { return raw_exchange(fd); });
    close(fd);
    tovix_close_device(&handle);
    figures->raw_ns = result.raw_ns;
    figures->library_ns = result.library_ns;
}

// The report line and the summary row, once the round trip was measured.
inline void report_round_trip(const char *transport, const round_trip_figures &figures, double target) {
    if (figures.raw_ns <= 0) return;
    const double ratio = figures.library_ns / figures.raw_ns;
    printf("%s round trip: library %.1f us, raw %.1f us, ratio %.2fx (target <= %.1fx)\n", transport,
           figures.library_ns / 1000, figures.raw_ns / 1000, ratio, target);
    char text[96];
    snprintf(text, sizeof text, "%.1f us vs raw %.1f us", figures.library_ns / 1000, figures.raw_ns / 1000);
    const std::string measure = std::string(transport) + " round trip / raw exchange";
    print_summary(measure.c_str(), text, ratio, "<=", target);
}
