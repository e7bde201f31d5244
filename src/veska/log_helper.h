// The link library's log lines: those composed from pieces are built in one
// process-wide buffer under stdout_mutex and written at debug level, only
// when debug lines are wanted. All of them go to the installed log sink.
#pragma once

#include "node_internal.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace veska {

class veska_log_helper {
  public:
    static constexpr size_t buffer_size = 2048;
    static char _buffer[buffer_size];

    // Appended only while the line stays within 1024 characters.
    veska_log_helper &operator<<(const char *text);
    veska_log_helper &operator<<(const std::string &text);
    // Decimal; left out when it does not fit.
    veska_log_helper &operator<<(uint64_t number);
    // " b0 b1 ... b31" in decimal, as far as it fits.
    veska_log_helper &operator<<(const user_id_t &id);
};

extern veska_log_helper log_helper;
// Guards _buffer; taken after every other lock of the library.
extern std::mutex &stdout_mutex;

// True when the installed sink wants lines of this level.
bool log_wanted(log_level level);
// One line to the installed sink, when it wants its level.
void log_line(log_level level, const std::string &line);

// A failure no caller sees (a server thread's, a send's on a link that ends).
inline void log_error(const std::string &line) { log_line(log_level::error, line); }

// Writes one debug line made of the given pieces.
template <class... Parts> void log_debug(const Parts &...parts) {
    if (!log_wanted(log_level::debug)) return;
    std::lock_guard<std::mutex> lock(stdout_mutex);
    (log_helper << ... << parts);
    log_line(log_level::debug, veska_log_helper::_buffer);
    veska_log_helper::_buffer[0] = '\0';
}

} // namespace veska
