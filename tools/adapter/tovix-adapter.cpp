// tovix-adapter: a network adapter on a secure link server node. It holds
// devices by serial number, each reached through a local device URI opened
// with libtovix, and answers the adapter protocol for its clients.
#include "../common/stop_signals.h"
#include "adapter_server.h"
#include "net/link_log.h"

#include <veska/veska.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char help_text[] =
    "usage: tovix-adapter [--keyfile FILE] [-v] --device SERIAL=URI [--device SERIAL=URI ...]\n"
    "Serves local devices to libtovix clients (ze-mra://HOST/SERIAL) on port 49150.\n"
    "  --device SERIAL=URI  a device: SERIAL is hexadecimal, as in ze-mra://HOST/SERIAL;\n"
    "                       URI is a local device (com:, udp://)\n"
    "  --keyfile FILE       the users from a key file (default: the built-in ones, in memory)\n"
    "  -v                   print the library's errors and warnings\n"
    "  --help, --version    this text; the version\n";

const char usage_hint[] =
    "usage: tovix-adapter [--keyfile FILE] [-v] --device SERIAL=URI ...  (tovix-adapter --help)\n";

} // namespace

int main(int argc, char **argv) {
    std::string keyfile;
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
        } else if ((arg == "--keyfile" || arg == "--device") && i + 1 >= argc) {
            mistake = arg + " needs a value";
        } else if (arg == "--keyfile") {
            keyfile = argv[++i];
            if (!veska::is_keyfile(keyfile))
                mistake = keyfile + " is not a key file (an SQLite file holding a Users table)";
        } else if (arg == "--device") {
            devices.add(argv[++i], &mistake);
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
        printf("tovix-adapter: stopping on signal %d\n", stop.wait());
        fflush(stdout);
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-adapter: %s\n", e.what());
        return 1;
    }
    return 0;
}
