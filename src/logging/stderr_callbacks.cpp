// Ready-made callbacks that print errors and warnings to stderr.
#include "tovix.h"

#include <cstdio>
#include <cwchar>

namespace {
// "%ls" is undefined for a null pointer; a line the locale could not convert
// is printed as this marker instead.
const wchar_t unconvertible_line[] = L"(log line not representable in the current locale)";

bool printed(int loglevel) { return loglevel < loglevel_info; }
} // namespace

extern "C" void tovix_logging_callback_stderr_narrow(int loglevel, const wchar_t *message, void *) {
    if (printed(loglevel)) fprintf(stderr, "%ls\n", message != nullptr ? message : unconvertible_line);
}

extern "C" void tovix_logging_callback_stderr_wide(int loglevel, const wchar_t *message, void *) {
    if (printed(loglevel)) fwprintf(stderr, L"%ls\n", message != nullptr ? message : unconvertible_line);
}
