// Installs a log callback for the lifetime of the object and keeps the lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct captured_line {
    int level;
    bool null_message;
    std::wstring text;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<captured_line> lines() const;
    // True when some line's message ends with the given text.
    bool contains_ending(const std::wstring &ending) const;
    // True when some line's message contains the given ASCII text.
    bool contains(const std::string &piece) const;
    void clear();

  private:
    static void on_line(int level, const wchar_t *message, void *self);
    mutable std::mutex mutex_;
    std::vector<captured_line> lines_;
};
