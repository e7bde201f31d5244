// The one hexadecimal formatter of the library and its programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovix {

enum class hex_case { lower, upper };

// Two digits a byte, bytes separated by separator (nothing when it is '\0').
inline std::string hex_text(const uint8_t *data, size_t size, char separator = '\0',
                            hex_case letters = hex_case::lower) {
    const char *digits = letters == hex_case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0 && separator != '\0') text.push_back(separator);
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    return text;
}

} // namespace tovix
