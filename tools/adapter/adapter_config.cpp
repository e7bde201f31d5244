// Reads the adapter's configuration file (layout: adapter_config.h).
#include "adapter_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace {

const char blanks[] = " \t\r";

// "  a b \r" gives "a b", and a line of only blanks gives "".
std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

// Gives, for example, "/etc/adapter.conf:12: ".
std::string config_place(const adapter_config_file &file, const config_line &line) {
    return file.path + ":" + std::to_string(line.line) + ": ";
}

bool read_adapter_config(const std::string &path, adapter_config_file *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    adapter_config_file file;
    file.path = path;
    std::map<std::string, int> first_line_of;
    bool in_devices = false;
    std::string text;
    // number counts every line read, including blank and comment lines, so error messages name the
    // real line of the file.
    for (int number = 1; std::getline(in, text); ++number) {
        const std::string line = trimmed(text);
        auto fail = [&](const std::string &reason) {
            *error = path + ":" + std::to_string(number) + ": " + reason;
            return false;
        };
        // Trimming comes first, so an indented "# ..." also counts as a comment.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Once [devices] is seen, every later KEY = VALUE line goes to devices; no later
            // section leads back to settings.
            if (line != "[devices]") return fail("unknown section " + line + " (only [devices])");
            in_devices = true;
            continue;
        }
        // The line splits at its first '=', so a value may itself contain '='.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("expected KEY = VALUE, found: " + line);
        config_line entry{number, trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))};
        if (entry.key.empty()) return fail("missing key before '='");
        if (entry.value.empty()) return fail("missing value for " + entry.key);
        // Device lines are not checked for repeated keys here; the caller checks serial numbers.
        if (in_devices) {
            file.devices.push_back(entry);
            continue;
        }
        // Only settings are checked for repeats; the message names the line where the key was
        // first set.
        auto [previous, fresh] = first_line_of.emplace(entry.key, number);
        if (!fresh)
            return fail(entry.key + " set twice (first on line " + std::to_string(previous->second) + ")");
        file.settings.push_back(entry);
    }
    // bad() tells a read error apart from the normal end of file, which ends the loop too.
    if (in.bad()) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    *out = std::move(file);
    return true;
}
