/*
 * Turns a URI path into a device serial number by reading its hexadecimal digits into a 32-bit
 * value, and refuses anything malformed.
 */
#include "net/serial_number.h"

#include <cctype>
#include <cstring>

bool parse_serial_number(const char *path, uint32_t *serial) {
    const char *digits = path[0] == '/' ? path + 1 : path;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
    size_t count = strlen(digits);
    // At most eight digits means at most 8 × 4 = 32 bits, so the shifts below never lose high
    // bits.
    if (count < 1 || count > 8) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(digits[i]);
        if (!isxdigit(c)) return false;
        // Each digit shifts in one nibble: "1a" gives 0x1, then 0x1A = 26.
        value = value << 4 | static_cast<uint32_t>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    *serial = value;
    return true;
}
