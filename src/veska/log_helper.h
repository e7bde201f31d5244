// The link library's log lines: composed in one process-wide buffer under
// stdout_mutex and written at debug level, only when debug lines are wanted.
#pragma once

#include "logging/log.h"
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

// Writes one debug line made of the given pieces.
template <class... Parts> void log_debug(const Parts &...parts) {
    if (!tovix_log_admits(TLOG_DEBUG)) return;
    std::lock_guard<std::mutex> lock(stdout_mutex);
    (log_helper << ... << parts);
    tovix_log_write(TLOG_DEBUG, "%s", veska_log_helper::_buffer);
    veska_log_helper::_buffer[0] = '\0';
}

} // namespace veska
