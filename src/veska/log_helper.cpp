// Log-line builder and the small shared utilities.
#include "log_helper.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace veska {

char veska_log_helper::_buffer[veska_log_helper::buffer_size] = "";
veska_log_helper log_helper;
// Never destroyed: detached receive threads may still log while the process exits.
std::mutex &stdout_mutex = *new std::mutex;

namespace {

constexpr size_t text_limit = 1024;
constexpr size_t number_limit = 2031;

// Appends size bytes when they fit together with the terminator.
bool append_if_fits(const char *piece, size_t size) {
    size_t length = strlen(veska_log_helper::_buffer);
    if (length + size >= veska_log_helper::buffer_size) return false;
    memcpy(veska_log_helper::_buffer + length, piece, size);
    veska_log_helper::_buffer[length + size] = '\0';
    return true;
}

} // namespace

veska_log_helper &veska_log_helper::operator<<(const char *text) {
    size_t size = strlen(text);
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
        std::string piece = " " + std::to_string(byte);
        if (!append_if_fits(piece.data(), piece.size())) break;
    }
    return *this;
}

std::string hex_encode(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (size == 0) return text;
    text.reserve(size * 3 - 1);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) text.push_back(' ');
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    return text;
}

std::string hex_encode(const std::string &data) {
    return hex_encode(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

std::string hex_encode(const std::vector<uint8_t> &data) { return hex_encode(data.data(), data.size()); }

void string_set(std::string *s, const char *source, int n) {
    if (n <= 0) {
        s->clear();
        return;
    }
    s->assign(static_cast<size_t>(n), '\0');
    memcpy(&(*s)[0], source, static_cast<size_t>(n));
}

void string_set(std::string *s, const unsigned char *source, int n) {
    string_set(s, reinterpret_cast<const char *>(source), n);
}

void sleep_ms(uint64_t ms) {
    uint64_t us = ms * 1000;
    timespec t;
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace veska
