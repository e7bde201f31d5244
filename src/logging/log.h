// The library's logging facility: formats one line (context, message) and
// hands it to the callback the application installed. Off by default.
#pragma once

#include <atomic>
#include <cstddef>

// The facility's levels 1 to 6 (verbose to fatal) each reach the callback
// (log.cpp); the library writes these four.
enum tovix_log_level { TLOG_DEBUG = 2, TLOG_INFO = 3, TLOG_WARN = 4, TLOG_ERROR = 5 };

// True while a callback is installed. Read at every call site so that, with
// logging off, a log call costs one relaxed load.
extern std::atomic<bool> tovix_log_enabled;

inline bool tovix_log_admits(int /*level*/) { return tovix_log_enabled.load(std::memory_order_relaxed); }

// Writes one line at the given facility level.
void tovix_log_write(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the formatted line, then one dump line per 32 bytes of data.
void tovix_log_write_mem(int level, const void *data, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define TLOG_AT(level, ...)                                                                                  \
    do {                                                                                                     \
        if (tovix_log_admits(level)) tovix_log_write(level, __VA_ARGS__);                                    \
    } while (0)
#define TLOG_E(...) TLOG_AT(TLOG_ERROR, __VA_ARGS__)
#define TLOG_W(...) TLOG_AT(TLOG_WARN, __VA_ARGS__)
#define TLOG_I(...) TLOG_AT(TLOG_INFO, __VA_ARGS__)
#define TLOG_D(...) TLOG_AT(TLOG_DEBUG, __VA_ARGS__)
#define TLOG_D_MEM(data, size, ...)                                                                          \
    do {                                                                                                     \
        if (tovix_log_admits(TLOG_DEBUG)) tovix_log_write_mem(TLOG_DEBUG, data, size, __VA_ARGS__);          \
    } while (0)
