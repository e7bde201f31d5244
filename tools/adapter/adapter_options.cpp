// The adapter's options: one table serves the command line and the
// configuration file.
#include "adapter_options.h"

#include "adapter_config.h"
#include "adapter_devices.h"
#include "metrics_http.h"

#include <veska/veska.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Upper bound for max-links, and the setter's message quotes it, so "0" is refused with "max-links
// needs a number from 1 to 1000000, not 0".
constexpr unsigned long most_links = 1000000;
// A year of seconds (86400 × 365 = 31,536,000) is the largest idle-limit accepted; 0 is accepted
// as well.
constexpr unsigned long longest_idle_limit_s = 86400ul * 365;

// Sets one setting from its text; returns why not, or "".
using setter = std::function<std::string(adapter_settings &, const std::string &value)>;

// One table row: the key, as written after "--" on the command line and on the left of a
// configuration file line, with the setter that checks and stores its value.
struct option {
    const char *key;
    setter set;
};

// Only plain decimal digits pass, so signs, spaces, "0x" and an empty text fail before strtoul
// runs. A value too large for unsigned long sets errno (ERANGE) and fails, and so does anything
// outside low..high. *value is written even when the result is false.
bool parse_number(const std::string &text, unsigned long low, unsigned long high, unsigned long *value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *value = strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && *value >= low && *value <= high;
}

// Built once on the first call as a function-local static, so the key pointers and setters that
// find_option hands out stay valid for the rest of the program.
const std::vector<option> &options() {
    static const std::vector<option> table = {
        {"keyfile",
         [](adapter_settings &s, const std::string &value) -> std::string {
             if (!veska::is_keyfile(value))
                 return value + " is not a key file (an SQLite file holding a Users table)";
             s.keyfile = value;
             return "";
         }},
        {"listen",
         [](adapter_settings &s, const std::string &value) -> std::string {
             in_addr address{};
             if (inet_pton(AF_INET, value.c_str(), &address) != 1)
                 return "listen needs a dotted IPv4 address, not " + value;
             s.listen = value;
             return "";
         }},
        {"metrics",
         [](adapter_settings &s, const std::string &value) -> std::string {
             std::string host;
             int port = 0;
             // parse_host_port is used only as a format check; host and port are discarded and the
             // original text is stored.
             if (!parse_host_port(value, &host, &port))
                 return "metrics needs ADDRESS:PORT (a dotted IPv4 address), not " + value;
             s.metrics = value;
             return "";
         }},
        {"max-links",
         [](adapter_settings &s, const std::string &value) -> std::string {
             unsigned long links = 0;
             if (!parse_number(value, 1, most_links, &links))
                 return "max-links needs a number from 1 to " + std::to_string(most_links) + ", not " + value;
             // The cast cannot truncate, because parse_number has already held links to
             // 1..1000000.
             s.max_links = static_cast<unsigned>(links);
             return "";
         }},
        {"idle-limit",
         [](adapter_settings &s, const std::string &value) -> std::string {
             unsigned long seconds = 0;
             if (!parse_number(value, 0, longest_idle_limit_s, &seconds))
                 return "idle-limit needs a number of seconds: " + value;
             s.idle_limit_s = static_cast<unsigned>(seconds);
             return "";
         }},
        {"link",
         [](adapter_settings &s, const std::string &value) -> std::string {
             // parse_link_choice writes s.links itself; this setter only turns its false into a
             // message.
             if (!veska::parse_link_choice(value, s.links)) return "link takes v1, v2 or any, not " + value;
             return "";
         }},
        {"verbose",
         [](adapter_settings &s, const std::string &value) -> std::string {
             if (value != "yes" && value != "no") return "verbose needs yes or no, not " + value;
             // Only the exact lowercase words pass the check above, so "Yes" or "1" is refused.
             s.verbose = value == "yes";
             return "";
         }},
    };
    return table;
}

// Linear search over the table. nullptr means an unknown key, and each caller turns that into its
// own error text.
const option *find_option(const std::string &key) {
    for (const option &o : options())
        if (key == o.key) return &o;
    return nullptr;
}

// One device, "SERIAL=URI", into the settings; returns why not, or "".
std::string add_device(adapter_settings &s, const std::string &assignment) {
    // This adapter_devices is used only to validate the assignment through add, and its message is
    // returned as is.
    adapter_devices check;
    std::string error;
    if (!check.add(assignment, &error)) return error;
    const std::string serial = assignment.substr(0, assignment.find('='));
    // The serial is read as hexadecimal, so "1A=..." gives 26; add has already accepted the text
    // before "=".
    const auto number = static_cast<uint32_t>(strtoul(serial.c_str(), nullptr, 16));
    // emplace refuses a serial that is already present, so one source naming a serial twice is an
    // error. Between the file and the command line, load_settings overwrites instead.
    if (!s.devices.emplace(number, assignment.substr(serial.size() + 1)).second)
        return "serial number " + serial + " given twice";
    return "";
}

} // namespace

bool parse_command_line(int argc, char **argv, adapter_command_line *out, std::string *error) {
    adapter_command_line line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help and version only set flags. Parsing goes on, so a later mistake still fails the
        // whole command line.
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            continue;
        }
        if (arg == "--version") {
            line.version = true;
            continue;
        }
        // -v is the one short flag that sets a setting; recording it in given lets it override the
        // file's verbose.
        if (arg == "-v") {
            line.settings.verbose = true;
            line.given.insert("verbose");
            continue;
        }
        // Any "--KEY" that is in the table is a setting. --config and --device are handled apart
        // because they are not stored through the table.
        const option *o = arg.rfind("--", 0) == 0 ? find_option(arg.substr(2)) : nullptr;
        if (o == nullptr && arg != "--config" && arg != "--device") {
            *error = "unknown argument " + arg;
            return false;
        }
        // Every remaining argument takes the next argv entry as its value, so "--listen" given
        // last fails instead of reading past argv.
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        std::string mistake;
        if (arg == "--config") {
            line.config = value;
        } else if (arg == "--device") {
            mistake = add_device(line.settings, value);
            if (!mistake.empty()) {
                *error = mistake;
                return false;
            }
        } else {
            // Setter messages start with the key ("max-links needs ..."), so prefixing "--" gives
            // "--max-links needs ...".
            mistake = o->set(line.settings, value);
            if (!mistake.empty()) {
                *error = "--" + mistake;
                return false;
            }
            // Only options actually given are recorded. load_settings copies just these over the
            // file's values, so the defaults in line.settings never mask the file.
            line.given.insert(o->key);
        }
    }
    *out = std::move(line);
    return true;
}

bool load_settings(const adapter_command_line &command_line, adapter_settings *out, std::string *error) {
    adapter_settings settings;
    // Without --config, the settings start from the defaults of adapter_settings.
    if (!command_line.config.empty()) {
        adapter_config_file file;
        if (!read_adapter_config(command_line.config, &file, error)) return false;
        // Keys are applied in file order through the same setters as the command line, so a key
        // repeated in the file ends with its last value.
        for (const config_line &entry : file.settings) {
            const option *o = find_option(entry.key);
            const std::string mistake =
                o == nullptr ? "unknown key " + entry.key : o->set(settings, entry.value);
            if (!mistake.empty()) {
                *error = config_place(file, entry) + mistake;
                return false;
            }
        }
        for (const config_line &entry : file.devices) {
            // Each device line is rebuilt as "SERIAL=URI" so it goes through the same check as
            // --device.
            const std::string mistake = add_device(settings, entry.key + "=" + entry.value);
            if (!mistake.empty()) {
                *error = config_place(file, entry) + mistake;
                return false;
            }
        }
    }
    // The command line wins.
    const adapter_settings &given = command_line.settings;
    // Copied field by field, and only where given holds the key, so a new option needs a line here
    // as well as a table entry.
    if (command_line.given.count("keyfile")) settings.keyfile = given.keyfile;
    if (command_line.given.count("listen")) settings.listen = given.listen;
    if (command_line.given.count("metrics")) settings.metrics = given.metrics;
    if (command_line.given.count("max-links")) settings.max_links = given.max_links;
    if (command_line.given.count("idle-limit")) settings.idle_limit_s = given.idle_limit_s;
    if (command_line.given.count("link")) settings.links = given.links;
    if (command_line.given.count("verbose")) settings.verbose = given.verbose;
    // Command-line devices are merged in rather than replacing the file's: the file's other
    // serials stay, and a serial named in both takes the command line's URI.
    for (const auto &[serial, uri] : given.devices)
        settings.devices[serial] = uri;
    *out = std::move(settings);
    return true;
}
