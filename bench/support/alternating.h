// Times the library's exchange and a raw exchange taking turns inside every
// benchmark iteration (which goes first alternates too), so that a busy,
// shared machine slows both alike. Reports both as counters in microseconds.
#pragma once

#include <benchmark/benchmark.h>
#include <chrono>

struct alternating_result {
    double library_ns = 0; // per exchange
    double raw_ns = 0;
};

template <typename Library, typename Raw>
alternating_result time_alternating(benchmark::State &state, Library library_exchange, Raw raw_exchange) {
    using steady = std::chrono::steady_clock;
    steady::duration raw{}, library{};
    bool library_first = false;
    for (auto _ : state) {
        library_first = !library_first;
        for (int step = 0; step < 2; ++step) {
            const bool is_library = (step == 0) == library_first;
            auto start = steady::now();
            bool ok = is_library ? library_exchange() : raw_exchange();
            (is_library ? library : raw) += steady::now() - start;
            if (!ok) state.SkipWithError("exchange failed");
        }
    }
    const double n = static_cast<double>(state.iterations());
    alternating_result result;
    result.raw_ns = std::chrono::duration<double, std::nano>(raw).count() / n;
    result.library_ns = std::chrono::duration<double, std::nano>(library).count() / n;
    state.counters["raw_us"] = result.raw_ns / 1000;
    state.counters["library_us"] = result.library_ns / 1000;
    return result;
}
