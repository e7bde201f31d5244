// tovix: drives one device through the library's public interface.
#include <tovix.h>

#include "../common/log_message.h"
#include "logging/hex_text.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed on standard error after a usage error, with exit status 2.
const char usage_hint[] =
    "usage: tovix [-v LEVEL] [--json] URI COMMAND ...  (tovix --help for the commands)\n";

// Printed on standard output for --help or -h, which then exits with status 0.
const char help_text[] =
    "usage: tovix [options] URI COMMAND\n"
    "commands:\n"
    "  info                 identity of the device\n"
    "  chain                modules of the chain and their channels\n"
    "  get a|b              channel of line A or B\n"
    "  set a|b MODULE CHAN  switch line A or B (reserved bytes sent as zeros)\n"
    "  off                  switch all channels off\n"
    "  save | read | reset  save, re-read or reset the device's settings\n"
    "  profile get          both lines as a JSON profile\n"
    "  profile set FILE     apply a JSON profile (FILE - reads standard input)\n"
    "options (anywhere on the line):\n"
    "  -v LEVEL             print the library's log lines up to LEVEL to standard error:\n"
    "                       errors, warnings, info or debug\n"
    "  --json               machine-readable output on standard output\n"
    "  --help, --version    this text; the library's version\n"
    "URIs: com:/dev/ttyUSB0, udp://192.168.1.20:7000, ze-mra://HOST/SERIAL, ze-mra:SERIAL\n"
    "exit status: 0 success, 1 failure (the reason is printed), 2 wrong command line\n";

// The name printed in the JSON "result" member and in brackets after a failure reason; `code`
// carries the number itself.
const char *result_name(int result) {
    switch (result) {
    case result_ok:
        return "result_ok";
    case result_error:
        return "result_error";
    case result_value_error:
        return "result_value_error";
    case result_nodevice:
        return "result_nodevice";
    case result_timeout:
        return "result_timeout";
    default:
        return "unknown result";
    }
}

// --- log lines --------------------------------------------------------------

struct LogState {
    std::mutex mutex;       // lines may come from the secure link's threads too
    int print_up_to = 0;    // loglevel_error .. loglevel_debug; 0 prints nothing
    std::string last_error; // of the current call on this thread: the line naming URI and cause
    // Taken when `log_state` is initialised, before `main` runs, so this is the main thread. Only
    // its error lines become the failure reason.
    std::thread::id caller = std::this_thread::get_id();
};
// Shared between the logging callback, which may run on other threads, and `main`. Every access
// except the option parsing before the callback is installed takes `mutex`.
LogState log_state;

// Every error line from the calling thread replaces `last_error`, so the last one logged becomes
// the reason. A line is printed when its level is at most `print_up_to`: "-v warnings" sets 2 and
// prints errors and warnings. A null message is printed as a placeholder.
void on_log_line(int level, const wchar_t *message, void *) {
    static const char *names[] = {"", "error", "warning", "info", "debug"};
    std::lock_guard<std::mutex> lock(log_state.mutex);
    // A failed call ends with the line that names the URI and the cause.
    if (level == loglevel_error && message != nullptr && std::this_thread::get_id() == log_state.caller)
        log_state.last_error = message_of(message);
    if (level <= log_state.print_up_to)
        fprintf(stderr, "[%s] %ls\n", level >= 1 && level <= 4 ? names[level] : "?",
                message != nullptr ? message : L"(log line not representable in the current locale)");
}

// Returns a copy taken under the lock, because another thread may be writing `last_error`.
std::string error_line() {
    std::lock_guard<std::mutex> lock(log_state.mutex);
    return log_state.last_error;
}

void forget_error_line() {
    std::lock_guard<std::mutex> lock(log_state.mutex);
    log_state.last_error.clear();
}

// Maps the four names to 1 through 4, the values `print_up_to` compares against. An unknown name
// gives 0, which `parse_options` refuses.
int level_named(const std::string &name) {
    const char *names[] = {"errors", "warnings", "info", "debug"};
    for (int i = 0; i < 4; ++i)
        if (name == names[i]) return i + 1;
    return 0;
}

// --- output -----------------------------------------------------------------

// A 16-byte device text: up to its first NUL.
std::string text16(const char *field) { return std::string(field, strnlen(field, 16)); }

// Non-printable bytes are written as \xNN; a bell byte 0x07 becomes "\x07", so device texts cannot
// move the terminal's cursor.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += isprint(c) ? std::string(1, static_cast<char>(c)) : escaped;
    }
    return out;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(const uint8_t *bytes, size_t size) { return tovix::hex_text(bytes, size, ' '); }

// Bytes as decimal numbers: {1, 255} gives "[1,255]".
std::string json_array(const uint8_t *bytes, size_t size) {
    std::string out = "[";
    for (size_t i = 0; i < size; ++i)
        out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

// One command's outcome: for --json, the members after "command", "result"
// and "code"; otherwise the text to print.
struct Outcome {
    // The call's result. When it is not `result_ok`, `text` and `json_members` stay empty and
    // `main` prints a failure instead.
    int result = result_ok;
    std::string json_members;
    std::string text;
};

// On failure the struct is not read. Both the text and the JSON are built from the same `info`.
Outcome show_info(int handle) {
    identity_information_t info;
    Outcome o;
    if ((o.result = tovix_get_identity_information(handle, &info)) != result_ok) return o;
    char buffer[512];
    snprintf(
        buffer, sizeof buffer,
        "Text1:   %s\nText2:   %s\nText3:   %s\nGroup1:  %u %u %u\nGroup2:  %u %u %u\nGroup3:  %u %u %u\n"
        "Value32: %u\nTail:    %s\n",
        printable(text16(info.Text1)).c_str(), printable(text16(info.Text2)).c_str(),
        printable(text16(info.Text3)).c_str(), info.Group1A, info.Group1B, info.Group1C, info.Group2A,
        info.Group2B, info.Group2C, info.Group3A, info.Group3B, info.Group3C, info.Value32,
        hex(info.Tail, sizeof info.Tail).c_str());
    o.text = buffer;
    // The numeric members end with ", ", so that "Tail" can follow directly in the object built
    // below.
    snprintf(buffer, sizeof buffer,
             "\"Group1A\": %u, \"Group1B\": %u, \"Group1C\": %u, \"Group2A\": %u, \"Group2B\": %u, "
             "\"Group2C\": %u, \"Group3A\": %u, \"Group3B\": %u, \"Group3C\": %u, \"Value32\": %u, ",
             info.Group1A, info.Group1B, info.Group1C, info.Group2A, info.Group2B, info.Group2C, info.Group3A,
             info.Group3B, info.Group3C, info.Value32);
    o.json_members = "\"identity\": {\"Text1\": " + json_string(text16(info.Text1)) +
                     ", \"Text2\": " + json_string(text16(info.Text2)) +
                     ", \"Text3\": " + json_string(text16(info.Text3)) + ", " + buffer +
                     "\"Tail\": " + json_array(info.Tail, sizeof info.Tail) + "}";
    return o;
}

Outcome show_chain(int handle) {
    chain_structure_t chain;
    Outcome o;
    // The module lines stop at `BlockA`'s size even when `Head` is larger. `Head` 3 lists modules
    // 1 to 3, each with its channel count from `BlockA`.
    if ((o.result = tovix_get_chain_structure(handle, &chain)) != result_ok) return o;
    o.text = "modules: " + std::to_string(chain.Head) + "\n";
    for (unsigned i = 0; i < chain.Head && i < sizeof chain.BlockA; ++i)
        o.text += "module " + std::to_string(i + 1) + ": " + std::to_string(chain.BlockA[i]) + " channels\n";
    o.text += "BlockB:  " + hex(chain.BlockB, sizeof chain.BlockB) + "\n";
    o.json_members = "\"chain\": {\"Head\": " + std::to_string(chain.Head) +
                     ", \"BlockA\": " + json_array(chain.BlockA, sizeof chain.BlockA) +
                     ", \"BlockB\": " + json_array(chain.BlockB, sizeof chain.BlockB) + "}";
    return o;
}

Outcome show_line(int handle, char line) {
    channel_for_line_t channel;
    Outcome o;
    // Any line other than 'a' reads line B; `parse_command` lets through only "a" and "b".
    o.result = line == 'a' ? tovix_get_channel_for_line_a(handle, &channel)
                           : tovix_get_channel_for_line_b(handle, &channel);
    if (o.result != result_ok) return o;
    o.text = std::string("line ") + static_cast<char>(toupper(line)) + ": module " +
             std::to_string(channel.ModuleNumber) + ", channel " + std::to_string(channel.ChannelNumber) +
             "\nreserved: " + hex(channel.Reserved, sizeof channel.Reserved) + "\n";
    o.json_members = "\"line\": {\"ChannelNumber\": " + std::to_string(channel.ChannelNumber) +
                     ", \"ModuleNumber\": " + std::to_string(channel.ModuleNumber) +
                     ", \"Reserved\": " + json_array(channel.Reserved, sizeof channel.Reserved) + "}";
    return o;
}

Outcome show_profile(int handle) {
    char *profile = nullptr;
    Outcome o;
    // The library allocates the profile through the given `malloc`, so it is released here with
    // `free`, which also accepts the null left after a failure.
    o.result = tovix_get_profile(handle, &profile, malloc);
    if (o.result == result_ok && profile != nullptr) {
        o.text = profile;
        // The profile text is placed as it is inside the one-line JSON object. Trailing
        // whitespace, such as a final newline, is cut off so the closing brace stays on the same
        // line.
        std::string compact = profile;
        while (!compact.empty() && isspace(static_cast<unsigned char>(compact.back())))
            compact.pop_back();
        o.json_members = "\"profile\": " + compact;
    }
    free(profile);
    return o;
}

// For commands that change the device: a confirmation on success.
Outcome action(int result, const std::string &what) {
    // `text` is set even on failure, but `main` prints it only when `result` is `result_ok`.
    Outcome o;
    o.result = result;
    o.text = what + ": ok\n";
    return o;
}

// --- the command line ---------------------------------------------------------

struct UsageError {
    // Thrown while parsing. `main` prints it with the usage hint and exits with status 2.
    std::string reason;
};

struct Command {
    std::vector<std::string> words; // as typed, for messages
    // Filled only by "set"; the reserved bytes stay zero, as the help text says.
    channel_for_line_t channel = {};
    // Filled by `main` from the file named after "profile set", before the device is opened.
    std::string profile_text;
};

// The whole text must be a decimal 0 to 255, so "256", "-1" and "5x" fail. "007" gives 7. `strtol`
// also takes a leading "+" or leading spaces.
bool parse_byte(const std::string &text, uint8_t *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > 255) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

// "-" reads standard input to its end. Bytes are appended to `*text`. A file that cannot be opened
// returns false with `errno` from `fopen`, which `main` prints.
bool read_all(const std::string &path, std::string *text) {
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    bool ok = ferror(f) == 0;
    if (f != stdin) fclose(f);
    return ok;
}

// Requires exactly `count` words. Too few names the expected form, and too many names the first
// extra word.
void expect_words(const std::vector<std::string> &w, size_t count, const char *form) {
    if (w.size() < count) throw UsageError{"missing arguments: " + std::string(form)};
    if (w.size() > count) throw UsageError{"unexpected argument " + w[count] + " after " + std::string(form)};
}

void expect_line(const std::string &word) {
    if (word != "a" && word != "b") throw UsageError{"line is a or b, not " + word};
}

// Checks the command before any device is opened.
Command parse_command(const std::vector<std::string> &w) {
    Command c;
    c.words = w;
    const std::string &name = w[0];
    if (name == "info" || name == "chain" || name == "off" || name == "save" || name == "read" ||
        name == "reset") {
        expect_words(w, 1, name.c_str());
    } else if (name == "get") {
        expect_words(w, 2, "get a|b");
        expect_line(w[1]);
    } else if (name == "set") {
        expect_words(w, 4, "set a|b MODULE CHANNEL");
        expect_line(w[1]);
        if (!parse_byte(w[2], &c.channel.ModuleNumber))
            throw UsageError{"module is a number from 0 to 255, not " + w[2]};
        if (!parse_byte(w[3], &c.channel.ChannelNumber))
            throw UsageError{"channel is a number from 0 to 255, not " + w[3]};
    } else if (name == "profile") {
        // A bare "profile", or one followed by something other than get or set, is refused before
        // the word count is checked.
        if (w.size() < 2 || (w[1] != "get" && w[1] != "set"))
            throw UsageError{"profile takes get or set FILE"};
        expect_words(w, w[1] == "get" ? 2 : 3, w[1] == "get" ? "profile get" : "profile set FILE");
    } else {
        throw UsageError{"unknown command " + name};
    }
    return c;
}

// Relies on `parse_command` having accepted `c`. Any name not matched above can only be "profile",
// so `w[1]` is "get" or "set" at the end.
Outcome run(int handle, const Command &c) {
    const std::vector<std::string> &w = c.words;
    const std::string &name = w[0];
    if (name == "info") return show_info(handle);
    if (name == "chain") return show_chain(handle);
    if (name == "off") return action(tovix_all_channels_off(handle), name);
    if (name == "save") return action(tovix_save_settings(handle), name);
    if (name == "read") return action(tovix_read_settings(handle), name);
    if (name == "reset") return action(tovix_reset(handle), name);
    if (name == "get") return show_line(handle, w[1][0]);
    if (name == "set")
        return action(w[1] == "a" ? tovix_set_channel_for_line_a(handle, &c.channel)
                                  : tovix_set_channel_for_line_b(handle, &c.channel),
                      "set " + w[1]);
    if (w[1] == "get") return show_profile(handle);
    return action(tovix_set_profile(handle, c.profile_text.c_str()), "profile set");
}

// Words joined by single spaces, used for the JSON "command" member and for "... failed" reasons.
std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

struct Options {
    bool json = false;
    std::vector<std::string> positional; // URI and command words
};

// Options may stand anywhere; "--" ends them.
Options parse_options(int argc, char **argv, bool *exit_now) {
    Options o;
    bool options_end = false;
    // Starts at 1 to skip the program name. A "-v" consumes the word after it by advancing `i`
    // once more.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "-" is standard input, "-1" a (wrong) number: both are words, not options.
        if (options_end || arg.size() < 2 || arg[0] != '-' || isdigit(static_cast<unsigned char>(arg[1]))) {
            o.positional.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            fputs(help_text, stdout);
            *exit_now = true;
            return o;
        } else if (arg == "--version") {
            char version[6];
            tovix_libversion(version);
            printf("tovix (libtovix) %s\n", version);
            *exit_now = true;
            return o;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "-v" || arg == "--verbose") {
            // The level must be the next word: "-v info" sets 3. A missing or unknown level is a
            // usage error.
            int level = i + 1 < argc ? level_named(argv[i + 1]) : 0;
            if (level == 0) throw UsageError{arg + " needs a level: errors, warnings, info or debug"};
            log_state.print_up_to = level;
            ++i;
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    return o;
}

// The reason always goes to standard error. With --json, an object is also printed on standard
// output. Its "command" leaves out the URI, so at least the URI must be in `positional`.
void print_failure(const Options &o, int result, const std::string &reason) {
    fprintf(stderr, "tovix: %s\n", reason.c_str());
    if (o.json)
        printf("{\"command\": %s, \"result\": \"%s\", \"code\": %d, \"error\": %s}\n",
               json_string(joined(std::vector<std::string>(o.positional.begin() + 1, o.positional.end())))
                   .c_str(),
               result_name(result), result, json_string(reason).c_str());
}

} // namespace

// The steps run in order: parse options and command, read a profile file, install the logging
// callback, open the device, run one command, close, then print. Status 0 means success, 1 a
// failure with a reason, and 2 a usage error.
int main(int argc, char **argv) {
    // Takes the locale from the environment, so that `%ls` can print the library's wide log lines.
    setlocale(LC_ALL, "");
    Options options;
    Command command;
    try {
        bool exit_now = false;
        options = parse_options(argc, argv, &exit_now);
        if (exit_now) return 0;
        if (options.positional.empty()) throw UsageError{"missing URI and command"};
        if (options.positional.size() < 2) throw UsageError{"missing command after " + options.positional[0]};
        command =
            parse_command(std::vector<std::string>(options.positional.begin() + 1, options.positional.end()));
    } catch (const UsageError &e) {
        fprintf(stderr, "tovix: %s\n%s", e.reason.c_str(), usage_hint);
        return 2;
    }
    // The profile file is read before any device is opened, so an unreadable path fails with
    // status 1 without touching the device.
    if (command.words[0] == "profile" && command.words[1] == "set" &&
        !read_all(command.words[2], &command.profile_text)) {
        print_failure(options, result_error, "cannot read " + command.words[2] + ": " + strerror(errno));
        return 1;
    }

    // Error lines are kept to say why a call failed; -v also prints them.
    tovix_set_logging_callback(on_log_line, nullptr);
    const std::string &uri = options.positional[0];
    int handle = tovix_open_device(uri.c_str());
    // A negative handle is itself the result code, and it is passed on as the JSON "code".
    if (handle < 0) {
        std::string reason = error_line();
        print_failure(options, handle, reason.empty() ? "cannot open " + uri : reason);
        tovix_set_logging_callback(nullptr, nullptr);
        return 1;
    }
    // Lines kept from the open are dropped, so that a failure is explained only by the command's
    // own error line.
    forget_error_line();
    Outcome outcome = run(handle, command);
    // Read before closing, so that lines logged while closing cannot become the reason.
    std::string reason = error_line();
    tovix_close_device(&handle);
    tovix_set_logging_callback(nullptr, nullptr);

    const std::string what = joined(command.words);
    if (outcome.result != result_ok) {
        // With no error line, the reason comes from the words. A timeout on "get a" reads "get a
        // failed (result_timeout)".
        reason = (reason.empty() ? what + " failed" : reason) + " (" + result_name(outcome.result) + ")";
        print_failure(options, outcome.result, reason);
        return 1;
    }
    // One object: "command", "result" and "code", followed by the command's own members when it
    // has any; the actions add none.
    if (options.json)
        printf("{\"command\": %s, \"result\": \"result_ok\", \"code\": 0%s%s}\n", json_string(what).c_str(),
               outcome.json_members.empty() ? "" : ", ", outcome.json_members.c_str());
    else
        fputs(outcome.text.c_str(), stdout);
    return 0;
}
