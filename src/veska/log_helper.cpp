// Log-line builder and the log sink.
#include "log_helper.h"

#include <atomic>
#include <cstring>
#include <iostream>

namespace veska {

char veska_log_helper::_buffer[veska_log_helper::buffer_size] = "";
veska_log_helper log_helper;
// Never destroyed: detached receive threads may still log while the process exits.
std::mutex &stdout_mutex = *new std::mutex;

namespace {

// By default, only warnings and worse are written.
bool default_wants(log_level level) { return level >= log_level::warning; }

// The newline is joined to the line first, so one insertion writes them together.
void default_write(log_level, const char *line) { std::cerr << std::string(line) + '\n' << std::flush; }

const log_sink default_sink{default_wants, default_write};
// set_log_sink can swap the sink while other threads log, so an installed sink must stay alive
// while it may still be in use.
std::atomic<const log_sink *> installed_sink{&default_sink};

constexpr size_t text_limit = 1024;
constexpr size_t number_limit = 2031;

// Appends size bytes when they fit together with the terminator.
bool append_if_fits(const char *piece, size_t size) {
    // The length is measured each time, and room is kept for the terminator. With a length of
    // 2040, a 7-byte piece fits (2047); an 8-byte piece does not.
    size_t length = strlen(veska_log_helper::_buffer);
    if (length + size >= veska_log_helper::buffer_size) return false;
    memcpy(veska_log_helper::_buffer + length, piece, size);
    veska_log_helper::_buffer[length + size] = '\0';
    return true;
}

} // namespace

// Passing null restores the default sink.
void set_log_sink(const log_sink *sink) { installed_sink.store(sink != nullptr ? sink : &default_sink); }

bool log_wanted(log_level level) { return installed_sink.load()->wants(level); }

void log_line(log_level level, const std::string &line) {
    // The sink is loaded once, so wants and write use the same sink even if another is installed
    // meanwhile.
    const log_sink *sink = installed_sink.load();
    if (sink->wants(level)) sink->write(level, line.c_str());
}

veska_log_helper &veska_log_helper::operator<<(const char *text) {
    size_t size = strlen(text);
    // A piece that would go past the limit is dropped whole, never cut.
    if (strlen(_buffer) + size <= text_limit) append_if_fits(text, size);
    return *this;
}

veska_log_helper &veska_log_helper::operator<<(const std::string &text) { return *this << text.c_str(); }

veska_log_helper &veska_log_helper::operator<<(uint64_t number) {
    if (strlen(_buffer) <= number_limit) {
        std::string digits = std::to_string(number);
        append_if_fits(digits.data(), digits.size());
    }
    return *this;
}

veska_log_helper &veska_log_helper::operator<<(const user_id_t &id) {
    for (uint8_t byte : id) {
        // Each byte takes a leading space; the first byte that does not fit stops the loop, so a
        // prefix of the id is written.
        std::string piece = " " + std::to_string(byte);
        if (!append_if_fits(piece.data(), piece.size())) break;
    }
    return *this;
}

} // namespace veska
