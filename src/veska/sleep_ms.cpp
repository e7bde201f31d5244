// Sleeps the whole time, also when a signal interrupts it.
#include "veska/veska.h"

#include <cerrno>
#include <ctime>

namespace veska {

void sleep_ms(uint64_t ms) {
    uint64_t us = ms * 1000;
    timespec t;
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace veska
