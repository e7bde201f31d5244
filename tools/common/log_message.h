// The message of one of the library's log lines, for a program that says
// why a call failed.
#pragma once

#include <cstdlib>
#include <string>

// The message without the line's context (date, time, process, thread, level).
inline std::string message_of(const wchar_t *line) {
    std::wstring text(line);
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = text.find_first_not_of(L' ', at);
        at = at == std::wstring::npos ? text.size() : text.find(L' ', at);
        if (at == std::wstring::npos) return {};
    }
    std::wstring message = text.substr(at + 1 < text.size() ? at + 1 : text.size());
    // Some lines end in ": " where no system error text follows.
    message.erase(message.find_last_not_of(L": ") + 1);
    std::string out(message.size() * MB_CUR_MAX + 1, '\0');
    size_t n = wcstombs(&out[0], message.c_str(), out.size());
    if (n == static_cast<size_t>(-1)) return {};
    out.resize(n);
    return out;
}
