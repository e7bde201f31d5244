/*
 * Keeps one failure note per thread: the first formatted note of a call stays until it is taken or
 * forgotten.
 */
#include "logging/cause.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local std::string noted;

} // namespace

void tovix_note_cause(const char *format, ...) {
    if (!noted.empty()) return;
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts text longer than 511 bytes.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    noted = text;
}

void tovix_forget_cause() { noted.clear(); }

std::string tovix_take_cause(const char *fallback) {
    std::string cause = noted.empty() ? std::string(fallback) : noted;
    noted.clear();
    return cause;
}
