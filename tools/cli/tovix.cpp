// tovix: drives one device through the library's public interface.
#include <tovix.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: tovix [-v] URI COMMAND\n"
    "commands:\n"
    "  info                 identity of the device\n"
    "  chain                modules of the chain and their channels\n"
    "  get a|b              channel of line A or B\n"
    "  set a|b MODULE CHAN  switch line A or B (reserved bytes sent as zeros)\n"
    "  off                  switch all channels off\n"
    "  save | read | reset  save, re-read or reset the device's settings\n"
    "  profile get          both lines as a JSON profile\n"
    "  profile set FILE     apply a JSON profile (FILE - reads standard input)\n"
    "  -v                   print the library's log lines to standard error\n";

const char *result_name(int result) {
    switch (result) {
    case result_ok: return "result_ok";
    case result_error: return "result_error";
    case result_value_error: return "result_value_error";
    case result_nodevice: return "result_nodevice";
    case result_timeout: return "result_timeout";
    default: return "unknown result";
    }
}

void print_log_line(int level, const wchar_t *message, void *) {
    static const char *names[] = {"", "error", "warning", "info", "debug"};
    fprintf(stderr, "[%s] %ls\n", level >= 1 && level <= 4 ? names[level] : "?",
            message != nullptr ? message : L"(log line not representable in the current locale)");
}

// A 16-byte device text: up to its first NUL, other bytes shown as \xNN.
std::string text16(const char *field) {
    std::string out;
    for (size_t i = 0; i < 16 && field[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (isprint(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string hex(const uint8_t *bytes, size_t size) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        out += byte;
    }
    return out;
}

bool parse_byte(const char *text, uint8_t *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 255) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool read_all(const char *path, std::string *text) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (f == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    bool ok = ferror(f) == 0;
    if (f != stdin) fclose(f);
    return ok;
}

int show_info(int handle) {
    identity_information_t info;
    int result = tovix_get_identity_information(handle, &info);
    if (result != result_ok) return result;
    printf("Text1:   %s\nText2:   %s\nText3:   %s\n", text16(info.Text1).c_str(), text16(info.Text2).c_str(),
           text16(info.Text3).c_str());
    printf("Group1:  %u %u %u\n", info.Group1A, info.Group1B, info.Group1C);
    printf("Group2:  %u %u %u\n", info.Group2A, info.Group2B, info.Group2C);
    printf("Group3:  %u %u %u\n", info.Group3A, info.Group3B, info.Group3C);
    printf("Value32: %u\nTail:    %s\n", info.Value32, hex(info.Tail, sizeof info.Tail).c_str());
    return result_ok;
}

int show_chain(int handle) {
    chain_structure_t chain;
    int result = tovix_get_chain_structure(handle, &chain);
    if (result != result_ok) return result;
    printf("modules: %u\n", chain.Head);
    for (unsigned i = 0; i < chain.Head && i < sizeof chain.BlockA; ++i)
        printf("module %u: %u channels\n", i + 1, chain.BlockA[i]);
    printf("BlockB:  %s\n", hex(chain.BlockB, sizeof chain.BlockB).c_str());
    return result_ok;
}

int show_line(int handle, char line) {
    channel_for_line_t channel;
    int result = line == 'a' ? tovix_get_channel_for_line_a(handle, &channel)
                             : tovix_get_channel_for_line_b(handle, &channel);
    if (result != result_ok) return result;
    printf("line %c: module %u, channel %u\n", toupper(line), channel.ModuleNumber, channel.ChannelNumber);
    printf("reserved: %s\n", hex(channel.Reserved, sizeof channel.Reserved).c_str());
    return result_ok;
}

int show_profile(int handle) {
    char *profile = nullptr;
    int result = tovix_get_profile(handle, &profile, malloc);
    if (result == result_ok) fputs(profile, stdout);
    free(profile);
    return result;
}

// For commands that change the device: a confirmation on success.
int action(int result, const char *what) {
    if (result == result_ok) printf("%s: ok\n", what);
    return result;
}

bool is_line(const char *word) { return strcmp(word, "a") == 0 || strcmp(word, "b") == 0; }

// Runs the command in words[0..count); sets *usage_error for a malformed one.
int run(int handle, char **words, int count, bool *usage_error) {
    const char *command = words[0];
    if (count == 1 && strcmp(command, "info") == 0) return show_info(handle);
    if (count == 1 && strcmp(command, "chain") == 0) return show_chain(handle);
    if (count == 1 && strcmp(command, "off") == 0) return action(tovix_all_channels_off(handle), "off");
    if (count == 1 && strcmp(command, "save") == 0) return action(tovix_save_settings(handle), "save");
    if (count == 1 && strcmp(command, "read") == 0) return action(tovix_read_settings(handle), "read");
    if (count == 1 && strcmp(command, "reset") == 0) return action(tovix_reset(handle), "reset");
    if (count == 2 && strcmp(command, "get") == 0 && is_line(words[1])) return show_line(handle, words[1][0]);
    if (count == 4 && strcmp(command, "set") == 0 && is_line(words[1])) {
        channel_for_line_t channel = {};
        if (!parse_byte(words[2], &channel.ModuleNumber) || !parse_byte(words[3], &channel.ChannelNumber)) {
            fprintf(stderr, "tovix: module and channel are numbers from 0 to 255\n");
            *usage_error = true;
            return result_error;
        }
        return words[1][0] == 'a' ? action(tovix_set_channel_for_line_a(handle, &channel), "set a")
                                  : action(tovix_set_channel_for_line_b(handle, &channel), "set b");
    }
    if (count == 2 && strcmp(command, "profile") == 0 && strcmp(words[1], "get") == 0) return show_profile(handle);
    if (count == 3 && strcmp(command, "profile") == 0 && strcmp(words[1], "set") == 0) {
        std::string text;
        if (!read_all(words[2], &text)) {
            fprintf(stderr, "tovix: cannot read %s: %s\n", words[2], strerror(errno));
            *usage_error = true;
            return result_error;
        }
        return action(tovix_set_profile(handle, text.c_str()), "profile set");
    }
    fputs(kUsage, stderr);
    *usage_error = true;
    return result_error;
}

} // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        tovix_set_logging_callback(print_log_line, nullptr);
        first = 2;
    }
    if (argc - first < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char *uri = argv[first];
    int handle = tovix_open_device(uri);
    if (handle < 0) {
        fprintf(stderr, "tovix: cannot open %s: %s (%d)\n", uri, result_name(handle), handle);
        return 1;
    }
    bool usage_error = false;
    int result = run(handle, argv + first + 1, argc - first - 1, &usage_error);
    tovix_close_device(&handle);
    if (usage_error) return 2;
    if (result != result_ok) {
        std::string command = argv[first + 1];
        for (int i = first + 2; i < argc; ++i) command += std::string(" ") + argv[i];
        fprintf(stderr, "tovix: %s failed: %s (%d)\n", command.c_str(), result_name(result), result);
        return 1;
    }
    return 0;
}
