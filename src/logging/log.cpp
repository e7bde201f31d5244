// Line formatting and delivery to the application's callback.
#include "logging/log.h"
#include "logging/hex_text.h"

#include "tovix.h"

#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

std::atomic<bool> tovix_log_enabled{false};

namespace {

constexpr size_t line_buffer_size = 512;
constexpr size_t line_max = line_buffer_size - 2; // one byte for end of line, one for the NUL
constexpr size_t dump_bytes_per_line = 32;
constexpr size_t dump_chars_column = 66; // hex digits padded to this column

// The installed pair, kept by value: a delivery copies it under the mutex,
// so a re-installation never leaves a delivery reading a freed record.
// Never destroyed (nor are the ones below): the library's receive threads
// may still log while the process exits.
std::mutex &callback_setter_mutex = *new std::mutex;
tovix_logging_callback_t installed_callback = nullptr;
void *installed_user_data = nullptr;

// Deliveries still running a callback, by the installation they copied, so
// that a re-installation can wait for the old callback to return: after it,
// the application may free what the old user data points to.
uint64_t installation = 0;
std::map<uint64_t, int> &running_deliveries = *new std::map<uint64_t, int>;
std::condition_variable &delivery_finished = *new std::condition_variable;
thread_local int deliveries_on_this_thread = 0;

// The facility's levels 1 (verbose) to 6 (fatal): the letter in the line and
// the level the callback receives.
const char level_letters[] = "VDIWEF";
const int callback_levels[] = {loglevel_debug,   loglevel_debug, loglevel_info,
                               loglevel_warning, loglevel_error, loglevel_error};
constexpr int level_count = sizeof callback_levels / sizeof callback_levels[0];

char level_letter(int level) { return level >= 1 && level <= level_count ? level_letters[level - 1] : '?'; }

// 0 for a level outside 1 to 6: such a line is dropped.
int callback_level(int level) { return level >= 1 && level <= level_count ? callback_levels[level - 1] : 0; }

// "MM-DD HH:MM:SS.mmm PPPPP TTTTT L " into buf; returns its length.
size_t format_context(char *buf, size_t size, int level) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    int n = snprintf(buf, size, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c ", local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                     static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), level_letter(level));
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// A cut line may end inside a multibyte character: drop that partial
// character so the rest of the line still converts.
size_t trim_partial_character(const char *text, size_t length) {
    mbstate_t state{};
    size_t pos = 0;
    while (pos < length) {
        size_t n = mbrlen(text + pos, length - pos, &state);
        if (n == static_cast<size_t>(-2)) return pos;    // incomplete at the end
        if (n == static_cast<size_t>(-1)) return length; // invalid: conversion will fail anyway
        pos += n == 0 ? 1 : n;
    }
    return length;
}

// The line as a new wide string in the current locale; null when the text
// does not convert or memory runs out.
wchar_t *to_wide(const char *line) {
    const char *src = line;
    mbstate_t state{};
    size_t measured = mbsrtowcs(nullptr, &src, 0, &state);
    if (measured == static_cast<size_t>(-1)) return nullptr;
    auto *message = static_cast<wchar_t *>(malloc((measured + 1) * sizeof(wchar_t)));
    if (message == nullptr) return nullptr;
    src = line;
    state = mbstate_t{};
    if (mbsrtowcs(message, &src, measured + 1, &state) != measured) {
        free(message);
        return nullptr;
    }
    return message;
}

void deliver(int level, char *line, size_t length) {
    int mapped = callback_level(level);
    if (mapped == 0) return;
    tovix_logging_callback_t callback;
    void *user_data;
    uint64_t copied;
    {
        std::lock_guard<std::mutex> lock(callback_setter_mutex);
        callback = installed_callback;
        user_data = installed_user_data;
        if (callback == nullptr) return;
        copied = installation;
        ++running_deliveries[copied];
    }
    line[length] = '\0';
    wchar_t *message = to_wide(line);
    // The callback runs with the mutex released: it may re-install.
    ++deliveries_on_this_thread;
    callback(mapped, message, user_data);
    --deliveries_on_this_thread;
    free(message);
    std::lock_guard<std::mutex> lock(callback_setter_mutex);
    if (--running_deliveries[copied] == 0) {
        running_deliveries.erase(copied);
        delivery_finished.notify_all();
    }
}

// Appends the formatted message after the context; returns the line length.
size_t format_line(char *line, int level, const char *format, va_list args) {
    size_t length = format_context(line, line_max + 1, level);
    int n = vsnprintf(line + length, line_max + 1 - length, format, args);
    if (n < 0) return length;
    size_t full = length + static_cast<size_t>(n);
    if (full <= line_max) return full;
    return length + trim_partial_character(line + length, line_max - length);
}

void write_dump(int level, const unsigned char *data, size_t size) {
    char line[line_buffer_size];
    for (size_t offset = 0; offset < size; offset += dump_bytes_per_line) {
        size_t length = format_context(line, sizeof line, level);
        if (length + dump_chars_column + dump_bytes_per_line > line_max) return;
        size_t count = size - offset < dump_bytes_per_line ? size - offset : dump_bytes_per_line;
        char *p = line + length;
        const std::string digits = tovix::hex_text(data + offset, count);
        memcpy(p, digits.data(), digits.size());
        p += digits.size();
        memset(p, ' ', dump_chars_column - 2 * count);
        p += dump_chars_column - 2 * count;
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = data[offset + i];
            *p++ = isprint(c) ? static_cast<char>(c) : '?';
        }
        deliver(level, line, static_cast<size_t>(p - line));
    }
}

void write_message(int level, const char *format, va_list args) {
    char line[line_buffer_size];
    deliver(level, line, format_line(line, level, format, args));
}

} // namespace

void tovix_log_write(int level, const char *format, ...) {
    if (!tovix_log_admits(level)) return;
    va_list args;
    va_start(args, format);
    write_message(level, format, args);
    va_end(args);
}

void tovix_log_write_mem(int level, const void *data, size_t size, const char *format, ...) {
    if (!tovix_log_admits(level)) return;
    va_list args;
    va_start(args, format);
    write_message(level, format, args);
    va_end(args);
    write_dump(level, static_cast<const unsigned char *>(data), size);
}

extern "C" void tovix_set_logging_callback(tovix_logging_callback_t callback, void *user_data) {
    std::unique_lock<std::mutex> lock(callback_setter_mutex);
    installed_callback = callback;
    installed_user_data = callback != nullptr ? user_data : nullptr;
    tovix_log_enabled.store(callback != nullptr, std::memory_order_relaxed);
    const uint64_t replaced_before = ++installation;
    // Returns once no other thread runs an earlier callback. A callback that
    // re-installs cannot wait for itself, so it returns at once.
    if (deliveries_on_this_thread > 0) return;
    delivery_finished.wait(lock, [replaced_before] {
        return running_deliveries.empty() || running_deliveries.begin()->first >= replaced_before;
    });
}
