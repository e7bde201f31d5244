/*
 * Exercises the logging layer through installed callbacks, mostly via LogCapture. Each line
 * carries a 33-character context prefix, messages are cut at 510 characters and converted to wide
 * text in the current locale, and memory dumps add hex lines. Other tests cover replacing or
 * clearing the callback, including from inside a delivery and while other threads write, and the
 * stderr callbacks, which run in a forked child. The fixture resets the locale and removes the
 * callback so each test starts with logging off.
 */
#include "logging/log.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Narrows per character, which is enough because the tests compare only ASCII text this way.
std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

// "MM-DD HH:MM:SS.mmm PPPPP TTTTT L " for ids of up to five digits.
const std::regex kContext(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [ \d]{4}\d [ \d]{4}\d [VDIWEF] )");

class Logging : public testing::Test {
  protected:
    // Starts from the C locale because the conversion tests depend on it.
    void SetUp() override { setlocale(LC_ALL, "C"); }
    void TearDown() override {
        tovix_set_logging_callback(nullptr, nullptr);
        setlocale(LC_ALL, "C");
    }
};

TEST_F(Logging, OffUntilInstalled) {
    // With no callback installed nothing is admitted. The capture enables logging only while it is
    // in scope.
    EXPECT_FALSE(tovix_log_admits(TLOG_ERROR));
    EXPECT_EQ(tovix_open_device("nope://x"), result_error); // logs nothing, calls nothing
    {
        LogCapture capture;
        EXPECT_TRUE(tovix_log_admits(TLOG_DEBUG));
    }
    EXPECT_FALSE(tovix_log_admits(TLOG_ERROR));
}

TEST_F(Logging, UnknownSchemeLineHasContextAndNoNewline) {
    LogCapture capture;
    EXPECT_EQ(tovix_open_device("nope://x"), result_error);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u); // the transport layer's line, then the open's cause line
    // The prefix is 33 characters: "MM-DD HH:MM:SS.mmm " is 19, two five-digit ids with spaces add
    // 12, and the level letter plus space adds 2, so the letter sits at index 31.
    EXPECT_EQ(narrow(lines[1].text).substr(33, 24), "cannot open nope://x: un");
    EXPECT_EQ(lines[0].level, loglevel_error);
    std::string text = narrow(lines[0].text);
    EXPECT_TRUE(std::regex_search(text, kContext)) << text;
    // The length is exactly prefix plus message, which means no newline is appended.
    EXPECT_EQ(text.size(), 33u + strlen("unknown device type")) << text;
    EXPECT_EQ(text.substr(33), "unknown device type");
    EXPECT_EQ(text.substr(31, 2), "E ");
}

TEST_F(Logging, LevelsMapToCallbackLevels) {
    LogCapture capture;
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7})
        tovix_log_write(level, "level %d", level);
    std::vector<std::pair<int, char>> seen;
    for (const auto &line : capture.lines())
        seen.emplace_back(line.level, static_cast<char>(line.text[31]));
    // Eight raw levels give six lines. The check fixes each line's letter and the callback level
    // it maps to, with V and D both going to 4 and E and F both going to 1.
    std::vector<std::pair<int, char>> expected{{4, 'V'}, {4, 'D'}, {3, 'I'}, {2, 'W'}, {1, 'E'}, {1, 'F'}};
    EXPECT_EQ(seen, expected);
}

TEST_F(Logging, ReinstallReplacesAndNullStops) {
    std::vector<int> calls;
    auto record = [](int, const wchar_t *, void *user) {
        static_cast<std::vector<int> *>(user)->push_back(1);
    };
    auto record_two = [](int, const wchar_t *, void *user) {
        static_cast<std::vector<int> *>(user)->push_back(2);
    };
    std::vector<int> other;
    tovix_set_logging_callback(record, &calls);
    tovix_log_write(TLOG_ERROR, "a");
    tovix_set_logging_callback(record_two, &other);
    tovix_log_write(TLOG_ERROR, "b");
    // A null callback stops delivery even with non-null user data, so "c" reaches neither vector.
    tovix_set_logging_callback(nullptr, &calls);
    tovix_log_write(TLOG_ERROR, "c");
    EXPECT_EQ(calls, std::vector<int>{1});
    EXPECT_EQ(other, std::vector<int>{2});
}

TEST_F(Logging, LongMessageCutAt510) {
    LogCapture capture;
    std::string long_text(1000, 'x');
    tovix_log_write(TLOG_INFO, "%s", long_text.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), 510u);
    // The 1000-character message is cut so the whole line is 510: 33 prefix plus 477 x's.
    EXPECT_EQ(narrow(lines[0].text.substr(33)), std::string(510 - 33, 'x'));
}

TEST_F(Logging, CutInsideMultibyteCharacterKeepsTheLine) {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    LogCapture capture;
    // 476 ASCII + a run of two-byte characters: the cut at 510 falls inside one.
    std::string text(476, 'a');
    for (int i = 0; i < 40; ++i)
        text += "\xc3\xa9";
    tovix_log_write(TLOG_INFO, "%s", text.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_FALSE(lines[0].null_message);
    EXPECT_EQ(lines[0].text.substr(33, 476), std::wstring(476, L'a'));
    EXPECT_EQ(lines[0].text.size(), 33u + 476u); // the split character is dropped whole
}

TEST_F(Logging, UnconvertibleTextGivesNullMessageInPosixLocale) {
    LogCapture capture;
    // Byte 0xe9 cannot be converted in the C locale, so the callback receives a null message
    // instead of text.
    tovix_log_write(TLOG_WARN, "bad byte \xe9 here");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].null_message);
    EXPECT_EQ(lines[0].level, loglevel_warning);
}

TEST_F(Logging, DumpLinesLayout) {
    LogCapture capture;
    unsigned char bytes[40];
    for (int i = 0; i < 40; ++i)
        bytes[i] = static_cast<unsigned char>('A' + i);
    // The bytes 0x00 and 0xff are not printable and show as '?' in the text column.
    bytes[1] = 0x00;
    bytes[2] = 0xff;
    tovix_log_write_mem(TLOG_DEBUG, bytes, sizeof bytes, "dump of %d", 40);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(narrow(lines[0].text.substr(33)), "dump of 40");
    std::string first = narrow(lines[1].text.substr(33));
    EXPECT_EQ(first.substr(0, 8), "4100ff44");
    // 32 bytes per line: 64 hex digits, two spaces, then 32 characters of text.
    EXPECT_EQ(first.size(), 66u + 32u);
    EXPECT_EQ(first.substr(64, 2), "  ");
    EXPECT_EQ(first.substr(66, 4), "A??D");
    std::string second = narrow(lines[2].text.substr(33));
    // The last 8 bytes are 'A'+32 to 'A'+39, that is "abcdefgh". Their 16 hex digits are padded
    // with 50 spaces so the text starts at column 66 as in full lines.
    EXPECT_EQ(second.substr(0, 16), "6162636465666768");
    EXPECT_EQ(second.substr(16, 50), std::string(50, ' '));
    EXPECT_EQ(second.substr(66), "abcdefgh");
}

TEST_F(Logging, CallbackMayReinstallFromInsideDelivery) {
    static int calls = 0;
    auto reinstalling = [](int, const wchar_t *, void *) {
        ++calls;
        // Clearing the callback from inside its own delivery must not block, and the second write
        // then reaches nobody.
        tovix_set_logging_callback(nullptr, nullptr);
    };
    tovix_set_logging_callback(reinstalling, nullptr);
    tovix_log_write(TLOG_ERROR, "once");
    tovix_log_write(TLOG_ERROR, "twice");
    EXPECT_EQ(calls, 1);
}

// Runs fn in a child whose stderr is a pipe; returns what it printed.
std::string stderr_of_child(void (*fn)()) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stderr goes into the pipe. The parent closes its own write end so that read
        // sees end of file once the child exits.
        dup2(fds[1], 2);
        close(fds[0]);
        fn();
        // _exit skips stdio's flush at exit, so any buffered output is pushed first.
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

void print_all_levels(tovix_logging_callback_t callback) {
    for (int level = 1; level <= 4; ++level) {
        wchar_t text[] = L"level ?";
        text[6] = static_cast<wchar_t>(L'0' + level);
        callback(level, text, nullptr);
    }
    // A null message must still print, as the placeholder line.
    callback(1, nullptr, nullptr);
}

TEST_F(Logging, StderrCallbacksPrintErrorsAndWarningsOnly) {
    // Of levels 1 to 4 only 1 and 2 appear, followed by the placeholder for the null message.
    const std::string expected = "level 1\nlevel 2\n(log line not representable in the current locale)\n";
    EXPECT_EQ(stderr_of_child([] { print_all_levels(tovix_logging_callback_stderr_narrow); }), expected);
    EXPECT_EQ(stderr_of_child([] { print_all_levels(tovix_logging_callback_stderr_wide); }), expected);
}

// After the call that replaces a callback returns, the old one runs no more:
// its user data may be freed.
TEST_F(Logging, ReplacingWaitsForTheOldCallbackToReturn) {
    struct slow_sink {
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
    } sink;
    auto slow = [](int, const wchar_t *, void *user) {
        auto *s = static_cast<slow_sink *>(user);
        s->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s->returned = true;
    };
    tovix_set_logging_callback(slow, &sink);
    std::thread writer([] { tovix_log_write(TLOG_ERROR, "slow line"); });
    while (!sink.entered)
        std::this_thread::yield();
    // Returns only after the slow callback has finished, which the flag read right after checks.
    tovix_set_logging_callback(nullptr, nullptr);
    EXPECT_TRUE(sink.returned.load());
    writer.join();
}

TEST_F(Logging, DeliveriesRaceReinstallation) {
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    auto count = [](int, const wchar_t *message, void *user) {
        if (message != nullptr) static_cast<std::atomic<long> *>(user)->fetch_add(1);
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop.load())
                tovix_log_write(TLOG_INFO, "line from a writer %d", 42);
        });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // At least 2000 swaps run, then swapping continues until 100 deliveries or 5 seconds. Odd
    // rounds leave the callback cleared and even rounds leave it installed.
    for (int i = 0; i < 2000 || (delivered.load() < 100 && std::chrono::steady_clock::now() < give_up); ++i) {
        tovix_set_logging_callback(count, &delivered);
        tovix_set_logging_callback(i % 2 ? nullptr : static_cast<tovix_logging_callback_t>(count),
                                   &delivered);
    }
    stop = true;
    for (auto &w : writers)
        w.join();
    tovix_set_logging_callback(nullptr, nullptr);
    // At least one line must get through while the callback keeps changing.
    EXPECT_GT(delivered.load(), 0);
}

} // namespace
