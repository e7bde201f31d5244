// Log lines of the adapter, stamped unless the journal stamps them.
#include "adapter_log.h"

#include "tovix.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/time.h>

namespace {

// Read once at static initialisation, so setting either variable later has no effect.
const bool journal_stamps_lines = getenv("JOURNAL_STREAM") != nullptr || getenv("INVOCATION_ID") != nullptr;

// "2026-12-15 19:10:02.123 "
std::string time_stamp() {
    // strftime writes 19 characters, and the milliseconds add ".mmm ", so the stamp is 24
    // characters with its trailing space.
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[40];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + length, sizeof text - length, ".%03d ", static_cast<int>(now.tv_usec / 1000));
    return text;
}

// The newline is appended to the line so the whole line goes out in one fwrite. The flush sends it
// at once even when the stream is a pipe to the journal.
void write_line(FILE *stream, std::string line) {
    line += '\n';
    fwrite(line.data(), 1, line.size(), stream);
    fflush(stream);
}

} // namespace

bool under_systemd() { return journal_stamps_lines; }

// vsnprintf cuts the text to 1023 characters.
void adapter_log(const char *format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    write_line(stdout, (journal_stamps_lines ? std::string() : time_stamp()) + text);
}

// Levels greater than loglevel_warning are dropped, so only errors and warnings are shown.
void adapter_library_log(int level, const wchar_t *message, void *) {
    if (level > loglevel_warning) return;
    if (message == nullptr) {
        write_line(stderr, "(log line not representable in the current locale)");
        return;
    }
    char text[2048];
    // %ls converts the wide text using the current locale. A negative result means it could not be
    // converted, and the line is dropped. Longer text is cut to 2047 bytes.
    if (snprintf(text, sizeof text, "%ls", message) < 0) return;
    std::string line = text;
    // The library's line starts "MM-DD HH:MM:SS.mmm "; the journal has the time.
    if (journal_stamps_lines && line.size() > 19 && line[2] == '-' && line[5] == ' ' && line[18] == ' ')
        line.erase(0, 19);
    write_line(stderr, line);
}
