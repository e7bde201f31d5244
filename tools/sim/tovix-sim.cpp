// tovix-sim: a simulated multiplexer on a pseudo-terminal (and, with --udp,
// on a UDP port). Prints the URIs to open it by, then serves until
// interrupted or terminated.
#include "../common/stop_signals.h"
#include "logging/hex_text.h"
#include "sim_servers.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed as is for --help; the one-line usage that main prints on a bad argument lists the same
// options and must be kept in step with this text.
const char help_text[] =
    "usage: tovix-sim [options]\n"
    "Serves a simulated multiplexer on a pseudo-terminal and prints its URI (com:/dev/pts/N);\n"
    "runs until SIGINT, SIGTERM or SIGHUP.\n"
    "  --udp PORT         also serve a second device on UDP (0: any free port) and print its URI\n"
    "  --udp-host ADDR    the IPv4 address the UDP device listens on (default 127.0.0.1)\n"
    "  --modules N,...    channels of each module in the chain (default 8,16,4)\n"
    "  --serial N         the serial number in the identity (Value32; default 20240001)\n"
    "  --delay MS         wait MS milliseconds before each answer\n"
    "  --link PATH        a symbolic link PATH to the pseudo-terminal, removed on exit\n"
    "  --trace            one line per request and per answer on standard error\n"
    "  --help, --version  this text; the version\n";

// Thrown by parse for any bad argument; main prints its reason with the short usage line and exits
// with status 2.
struct UsageError {
    std::string reason;
};

// Decimal, or hexadecimal after 0x.
bool parse_number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    // strtol sets errno only on overflow, so a stale value from earlier code would otherwise
    // reject a valid number.
    errno = 0;
    // The prefix is stripped and base 16 used, so "0x1F" gives 31 while "1F" fails in base 10.
    const bool hex = strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0;
    long v = strtol(hex ? text + 2 : text, &end, hex ? 16 : 10);
    // end == text rejects an empty string; end == text + 2 rejects a bare "0x"; *end != '\0'
    // rejects trailing text such as "12a"; the range check rejects "-1" when low is 0.
    if (errno != 0 || end == text || (hex && end == text + 2) || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// "8,16,4" gives {8, 16, 4}; an empty item, as in "8,,4" or a trailing comma in "8,", fails
// parse_number, so the whole list is rejected.
bool parse_modules(const char *text, std::vector<uint8_t> *channels) {
    std::string list(text);
    channels->clear();
    size_t start = 0;
    // The <= lets a trailing comma produce one last empty item, which is then rejected rather than
    // silently dropped.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long v;
        if (!parse_number(item.c_str(), 1, 255, &v)) return false;
        channels->push_back(static_cast<uint8_t>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Caps the chain at 16 modules, each of 1 to 255 channels.
    return !channels->empty() && channels->size() <= 16;
}

struct Settings {
    // -1 means no UDP server; a given port is stored as 0 to 65535, 0 meaning any free one.
    long udp_port = -1;
    std::string udp_host = "127.0.0.1";
    std::vector<uint8_t> channels = {8, 16, 4};
    // A long so the whole 32-bit range fits before main casts it to uint32_t.
    long serial = 20240001;
    long delay_ms = 0;
    std::string link;
    bool trace = false;
};

// Returns false when the program should stop at once (--help, --version).
bool parse(int argc, char **argv, Settings *s) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not read it again as an
        // option; an option given last throws instead.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(help_text, stdout);
            return false;
        } else if (arg == "--version") {
            printf("tovix-sim (libtovix) %s\n", TOVIX_VERSION);
            return false;
        } else if (arg == "--udp") {
            const char *v = value();
            if (!parse_number(v, 0, 65535, &s->udp_port))
                throw UsageError{"invalid UDP port " + std::string(v)};
        } else if (arg == "--udp-host") {
            s->udp_host = value();
            in_addr address;
            // Only checks the text; the parsed address is discarded and the string is what
            // UdpServer binds to and uri() prints.
            if (inet_pton(AF_INET, s->udp_host.c_str(), &address) != 1)
                throw UsageError{"invalid UDP host " + s->udp_host + " (a dotted IPv4 address)"};
        } else if (arg == "--modules") {
            const char *v = value();
            if (!parse_modules(v, &s->channels))
                throw UsageError{"invalid module list " + std::string(v) + " (1 to 16 numbers, 1 to 255)"};
        } else if (arg == "--serial") {
            const char *v = value();
            if (!parse_number(v, 0, 0xFFFFFFFFL, &s->serial))
                throw UsageError{"invalid serial number " + std::string(v) + " (0 to 4294967295, or 0x...)"};
        } else if (arg == "--delay") {
            const char *v = value();
            if (!parse_number(v, 0, 600000, &s->delay_ms))
                throw UsageError{"invalid delay " + std::string(v) + " (0 to 600000 milliseconds)"};
        } else if (arg == "--link") {
            s->link = value();
            if (s->link.empty()) throw UsageError{"--link needs a path"};
        } else if (arg == "--trace") {
            s->trace = true;
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    return true;
}

// Each byte after a space.
std::string hex(const std::string &bytes) {
    // Empty input gives an empty string, so describe adds no trailing space.
    if (bytes.empty()) return std::string();
    return " " + tovix::hex_text(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), ' ');
}

// The four code bytes as text, the rest as hexadecimal.
std::string describe(const std::string &frame) {
    // The first four bytes verbatim, then the rest in hexadecimal after a space; a frame of four
    // bytes or fewer prints unchanged.
    return frame.substr(0, 4) + (frame.size() > 4 ? hex(frame.substr(4)) : "");
}

void trace_to_stderr(tovix_sim::Server &server) {
    const std::string name = server.uri();
    // Installed through with_device, so the hook never changes while an answer is being built;
    // name is copied because the hook outlives this function.
    server.with_device([name](tovix_sim::Device &device) {
        device.trace = [name](const std::string &request, const std::string &answer) {
            std::string lines =
                name + " request " + describe(request) + "\n" + name + " answer  " + describe(answer) + "\n";
            // Both lines go out in a single fputs call to keep each request next to its answer
            // when both servers trace.
            fputs(lines.c_str(), stderr);
        };
    });
}

// A symbolic link to the pseudo-terminal; a stale link from an earlier run is replaced.
void make_link(const std::string &link, const std::string &target) {
    struct stat st;
    // lstat inspects the link itself, so a dangling link left by an earlier run is found and
    // replaced, while a regular file is refused.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) throw std::runtime_error(link + " exists and is not a symbolic link");
        if (unlink(link.c_str()) != 0)
            throw std::runtime_error("cannot replace " + link + ": " + strerror(errno));
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot create link " + link + ": " + strerror(errno));
}

// Removes the link unless it has been pointed elsewhere since.
void remove_link(const std::string &link, const std::string &target) {
    char buffer[4096];
    // readlink does not add a terminating NUL, so only the returned length n is used.
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    // n < 0 when the path is gone or is not a link; then nothing is removed.
    if (n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target) unlink(link.c_str());
}

} // namespace

int main(int argc, char **argv) {
    Settings settings;
    try {
        if (!parse(argc, argv, &settings)) return 0;
    } catch (const UsageError &e) {
        fprintf(
            stderr,
            "tovix-sim: %s\nusage: tovix-sim [--udp PORT] [--udp-host ADDR] [--modules N,...] [--serial N] "
            "[--delay MS] [--link PATH] [--trace]  (tovix-sim --help)\n",
            e.reason.c_str());
        // Status 2 for usage errors, 1 for failures while serving.
        return 2;
    }

    const stop_signals stop({SIGINT, SIGTERM, SIGHUP});

    const uint32_t serial = static_cast<uint32_t>(settings.serial);
    std::string linked_path;
    int status = 0;
    try {
        // Each server gets its own Device with the same modules and serial, so their states stay
        // apart.
        tovix_sim::PtyServer pty{tovix_sim::Device(settings.channels, serial)};
        std::unique_ptr<tovix_sim::UdpServer> udp;
        if (settings.udp_port >= 0)
            udp = std::make_unique<tovix_sim::UdpServer>(static_cast<uint16_t>(settings.udp_port),
                                                         tovix_sim::Device(settings.channels, serial),
                                                         settings.udp_host);
        // udp.get() is null without --udp, and that entry is skipped.
        for (tovix_sim::Server *server :
             {static_cast<tovix_sim::Server *>(&pty), static_cast<tovix_sim::Server *>(udp.get())}) {
            if (server == nullptr) continue;
            // The cast is exact because parse bounded the delay to 0 to 600000.
            server->set_answer_delay(static_cast<unsigned>(settings.delay_ms));
            if (settings.trace) trace_to_stderr(*server);
        }
        if (!settings.link.empty()) {
            make_link(settings.link, pty.path());
            // Set only after make_link succeeds, so only a link this run created is removed at
            // exit.
            linked_path = pty.path();
        }
        printf("%s\n", pty.uri().c_str());
        if (udp) printf("%s\n", udp->uri().c_str());
        // Flushed so a parent reading through a pipe gets the URIs before this process blocks in
        // wait.
        fflush(stdout);
        stop.wait();
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-sim: %s\n", e.what());
        status = 1;
    }
    // Runs after the servers are destroyed and also after an exception, removing the link only if
    // it still points at this pseudo-terminal.
    if (!linked_path.empty()) remove_link(settings.link, linked_path);
    return status;
}
