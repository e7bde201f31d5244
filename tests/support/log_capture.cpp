/*
 * Records every line the logging callback delivers, with its level and whether its message pointer
 * was null, under a mutex because lines may arrive from other threads. The constructor routes the
 * link library's log into the same callback, and the destructor unsets it before the object goes
 * away.
 */
#include "support/log_capture.h"

#include "net/link_log.h"
#include "tovix.h"

// The link library's lines are captured too.
LogCapture::LogCapture() {
    tovix_connect_link_log();
    tovix_set_logging_callback(&LogCapture::on_line, this);
}

LogCapture::~LogCapture() { tovix_set_logging_callback(nullptr, nullptr); }

void LogCapture::on_line(int level, const wchar_t *message, void *self) {
    auto *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    // A null message is kept as empty text with null_message set, so contains and contains_ending
    // never match it against a non-empty piece.
    capture->lines_.push_back({level, message == nullptr, message ? std::wstring(message) : std::wstring()});
}

std::vector<captured_line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains_ending(const std::wstring &ending) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &line : lines_)
        if (line.text.size() >= ending.size() &&
            line.text.compare(line.text.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

bool LogCapture::contains(const std::string &piece) const {
    // Widens each char as it stands, which matches only for ASCII text.
    const std::wstring wide(piece.begin(), piece.end());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &line : lines_)
        if (line.text.find(wide) != std::wstring::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}
