// tovix-sim: a simulated multiplexer on a pseudo-terminal (and, with --udp,
// on a loopback UDP port). Prints the URIs to open it by, then serves until
// interrupted or terminated.
#include "sim_servers.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

void usage() {
    fprintf(stderr,
            "usage: tovix-sim [--udp PORT] [--modules N,N,...]\n"
            "  --udp PORT        also serve UDP on 127.0.0.1:PORT (0: any free port)\n"
            "  --modules N,...   channels of each module in the chain (default 8,16,4)\n");
}

bool parse_number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_modules(const char *text, std::vector<uint8_t> *channels) {
    std::string list(text);
    channels->clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long v;
        if (!parse_number(item.c_str(), 1, 255, &v)) return false;
        channels->push_back(static_cast<uint8_t>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !channels->empty() && channels->size() <= 16;
}

} // namespace

int main(int argc, char **argv) {
    long udp_port = -1;
    std::vector<uint8_t> channels = {8, 16, 4};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--udp") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], 0, 65535, &udp_port)) {
                fprintf(stderr, "tovix-sim: invalid UDP port %s\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            if (!parse_modules(argv[++i], &channels)) {
                fprintf(stderr, "tovix-sim: invalid module list %s (1 to 16 numbers, 1 to 255)\n", argv[i]);
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }

    // The serving threads never see these signals; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        tovix_sim::PtyServer pty{tovix_sim::Device(channels)};
        std::unique_ptr<tovix_sim::UdpServer> udp;
        if (udp_port >= 0)
            udp = std::make_unique<tovix_sim::UdpServer>(static_cast<uint16_t>(udp_port), tovix_sim::Device(channels));
        printf("%s\n", pty.uri().c_str());
        if (udp) printf("%s\n", udp->uri().c_str());
        fflush(stdout);
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
