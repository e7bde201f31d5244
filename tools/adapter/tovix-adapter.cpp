// tovix-adapter: a network adapter on a secure link server node. It holds
// devices by serial number, each reached through a local device URI opened
// with libtovix, and answers the adapter protocol for its clients.
#include "../common/stop_signals.h"
#include "adapter_server.h"
#include "net/link_log.h"

#include <veska/veska.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

const char help_text[] =
    "usage: tovix-adapter [--keyfile FILE] [--max-links N] [--idle-limit SECONDS] [--link v1|v2|any] [-v]\n"
    "                     --device SERIAL=URI [--device SERIAL=URI ...]\n"
    "Serves local devices to libtovix clients (ze-mra://HOST/SERIAL) on port 49150.\n"
    "  --device SERIAL=URI  a device: SERIAL is hexadecimal, as in ze-mra://HOST/SERIAL;\n"
    "                       URI is a local device (com:, udp://)\n"
    "  --keyfile FILE       the users from a key file (default: the built-in ones, in memory,\n"
    "                       without remote administration)\n"
    "  --max-links N        client links at once (default 4096; 256 per client address)\n"
    "  --idle-limit SECONDS end a client link that sends nothing for this long (default 600; 0: never)\n"
    "  --link v1|v2|any     the link versions accepted (default any: both; v2 refuses\n"
    "                       clients of the first version, which has no replay protection)\n"
    "  -v                   print the library's errors and warnings\n"
    "  --help, --version    this text; the version\n";

const char usage_hint[] = "usage: tovix-adapter [--keyfile FILE] [--max-links N] [--idle-limit SECONDS] "
                          "[--link v1|v2|any] [-v] --device SERIAL=URI ...  (tovix-adapter --help)\n";

constexpr unsigned long most_links = 1000000;

// Like ssh with a private key: a key file that others may read, or a folder
// in which they may read or replace it, deserves a word.
void warn_if_open_to_others(const std::string &keyfile) {
    struct stat info;
    if (stat(keyfile.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
        fprintf(stderr,
                "tovix-adapter: warning: key file %s is open to group or others (mode %03o): chmod 600 %s\n",
                keyfile.c_str(), static_cast<unsigned>(info.st_mode & 0777), keyfile.c_str());
    const size_t slash = keyfile.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : keyfile.substr(0, slash);
    if (stat(folder.c_str(), &info) == 0 && (info.st_mode & 066) != 0)
        fprintf(
            stderr,
            "tovix-adapter: warning: key file %s lies in %s, which group or others may read or change (mode "
            "%03o): keep key files in a folder only you can open\n",
            keyfile.c_str(), folder.c_str(), static_cast<unsigned>(info.st_mode & 0777));
}

} // namespace

int main(int argc, char **argv) {
    std::string keyfile;
    unsigned idle_limit_s = 600;
    unsigned long max_links = 0;
    veska::link_choice links = veska::link_choice::any;
    bool verbose = false;
    adapter_devices devices;
    std::string mistake;
    for (int i = 1; i < argc && mistake.empty(); ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(help_text, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("tovix-adapter (libtovix) %s\n", TOVIX_VERSION);
            return 0;
        } else if ((arg == "--keyfile" || arg == "--device" || arg == "--max-links" ||
                    arg == "--idle-limit" || arg == "--link") &&
                   i + 1 >= argc) {
            mistake = arg + " needs a value";
        } else if (arg == "--keyfile") {
            keyfile = argv[++i];
            if (!veska::is_keyfile(keyfile))
                mistake = keyfile + " is not a key file (an SQLite file holding a Users table)";
        } else if (arg == "--max-links") {
            const char *text = argv[++i];
            char *end = nullptr;
            errno = 0;
            max_links = strtoul(text, &end, 10);
            if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || max_links == 0 ||
                max_links > most_links)
                mistake = std::string("--max-links needs a number from 1 to ") + std::to_string(most_links) +
                          ", not " + text;
        } else if (arg == "--idle-limit") {
            const std::string value = argv[++i];
            char *end = nullptr;
            const unsigned long seconds = strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || value[0] == '-' || seconds > 86400 * 365)
                mistake = "--idle-limit needs a number of seconds: " + value;
            idle_limit_s = static_cast<unsigned>(seconds);
        } else if (arg == "--device") {
            devices.add(argv[++i], &mistake);
        } else if (arg == "--link") {
            const std::string text = argv[++i];
            if (!veska::parse_link_choice(text, links)) mistake = "--link takes v1, v2 or any, not " + text;
        } else if (arg == "-v") {
            verbose = true;
        } else {
            mistake = "unknown argument " + arg;
        }
    }
    if (mistake.empty() && devices.empty()) mistake = "no --device given";
    if (!mistake.empty()) {
        fprintf(stderr, "tovix-adapter: %s\n%s", mistake.c_str(), usage_hint);
        return 2;
    }

    const stop_signals stop({SIGINT, SIGTERM});

    // Always on: an open that fails says why in the adapter's own lines;
    // -v prints the library's errors and warnings, the link's too.
    tovix_set_logging_callback(adapter_devices::log_line, &verbose);
    tovix_connect_link_log();
    try {
        if (!keyfile.empty()) warn_if_open_to_others(keyfile);
        veska::Veska::initialize_network();
        adapter_server server(keyfile, devices, static_cast<unsigned>(max_links), links);
        server.set_idle_limit(idle_limit_s);
        server.start();
        const std::string failure = server.listen_failure();
        if (!failure.empty()) {
            fprintf(stderr, "tovix-adapter: cannot listen on port %d: %s\n", server.port(), failure.c_str());
            return 1;
        }
        printf("tovix-adapter: listening on port %d with %zu device(s)\n", server.port(), devices.size());
        fflush(stdout);
        printf("tovix-adapter: stopping on signal %d\n", stop.wait());
        fflush(stdout);
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-adapter: %s\n", e.what());
        return 1;
    }
    return 0;
}
