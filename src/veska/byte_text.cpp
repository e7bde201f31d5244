// Bytes as text: hexadecimal for log lines, and byte strings copied
// into std::string.
#include "logging/hex_text.h"
#include "node_internal.h"

#include <cstring>

namespace veska {

// Upper-case pairs separated by spaces, so that log lines stay readable.
std::string hex_encode(const uint8_t *data, size_t size) {
    return tovix::hex_text(data, size, ' ', tovix::hex_case::upper);
}

std::string hex_encode(const std::string &data) {
    return hex_encode(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

std::string hex_encode(const std::vector<uint8_t> &data) { return hex_encode(data.data(), data.size()); }

void string_set(std::string *s, const char *source, int n) {
    // A count of zero or less gives an empty string instead of a copy.
    if (n <= 0) {
        s->clear();
        return;
    }
    s->assign(static_cast<size_t>(n), '\0');
    // memcpy copies exactly n bytes and keeps any zero bytes inside source; source must hold at
    // least n bytes.
    memcpy(&(*s)[0], source, static_cast<size_t>(n));
}

void string_set(std::string *s, const unsigned char *source, int n) {
    string_set(s, reinterpret_cast<const char *>(source), n);
}

} // namespace veska
