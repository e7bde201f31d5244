// tovix-adapter: a network adapter on a secure link server node. It holds
// devices by serial number, each reached through a local device URI opened
// with libtovix, and answers the adapter protocol for its clients.
#include "adapter_protocol.h"

#include <veska/veska.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage() {
    fprintf(stderr,
            "usage: tovix-adapter [--keyfile FILE] [-v] --device SERIAL=URI [--device SERIAL=URI ...]\n"
            "  SERIAL is hexadecimal, as in ze-mra://HOST/SERIAL; URI is a local device (com:, udp://)\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string keyfile;
    bool verbose = false;
    adapter_devices devices;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--keyfile" && i + 1 < argc) {
            keyfile = argv[++i];
            if (!veska::is_keyfile(keyfile)) {
                fprintf(stderr, "tovix-adapter: %s is not a key file (an SQLite file holding a Users table)\n",
                        keyfile.c_str());
                return 2;
            }
        } else if (arg == "--device" && i + 1 < argc) {
            std::string error;
            if (!devices.add(argv[++i], &error)) {
                fprintf(stderr, "tovix-adapter: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "-v") {
            verbose = true;
        } else {
            usage();
            return 2;
        }
    }
    if (devices.empty()) {
        usage();
        return 2;
    }

    // Signals are taken by sigwait below, never by the node's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (verbose) tovix_set_logging_callback(tovix_logging_callback_stderr_narrow, nullptr);
    try {
        veska::Veska::initialize_network();
        adapter_server server(keyfile, devices);
        server.start();
        const std::string failure = server.listen_failure();
        if (!failure.empty()) {
            fprintf(stderr, "tovix-adapter: cannot listen on port %d: %s\n", server.port(), failure.c_str());
            return 1;
        }
        printf("tovix-adapter: listening on port %d with %zu device(s)\n", server.port(), devices.size());
        fflush(stdout);
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        printf("tovix-adapter: stopping on signal %d\n", signal_number);
        fflush(stdout);
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-adapter: %s\n", e.what());
        return 1;
    }
    return 0;
}
