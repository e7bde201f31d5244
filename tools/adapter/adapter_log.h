// The adapter's log lines. Its own lines go to standard output, one write
// each. Under systemd (JOURNAL_STREAM or INVOCATION_ID in the environment)
// the journal stamps every line, so a line carries no time of its own;
// otherwise it starts with the local date and time.
#pragma once

#include <cwchar>

void adapter_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For -v: the library's errors and warnings on standard error; under
// systemd without the library's own date and time.
void adapter_library_log(int level, const wchar_t *message, void *user_data);

bool under_systemd();
