// tovix-adapter: a network adapter on a secure link server node. It holds
// devices by serial number, each reached through a local device URI opened
// with libtovix, and answers the adapter protocol for its clients.
#include "../common/stop_signals.h"
#include "adapter_log.h"
#include "adapter_metrics.h"
#include "adapter_options.h"
#include "adapter_server.h"
#include "metrics_http.h"
#include "net/link_log.h"

#include <veska/veska.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Printed in full for --help. `usage_hint` is the one-line form for mistakes.
const char help_text[] =
    "usage: tovix-adapter [--config FILE] [--keyfile FILE] [--listen ADDRESS] [--metrics ADDRESS:PORT]\n"
    "                     [--max-links N] [--idle-limit SECONDS] [--link v1|v2|any] [-v]\n"
    "                     --device SERIAL=URI [--device SERIAL=URI ...]\n"
    "Serves local devices to libtovix clients (ze-mra://HOST/SERIAL) on port 49150.\n"
    "  --device SERIAL=URI  a device: SERIAL is hexadecimal, as in ze-mra://HOST/SERIAL;\n"
    "                       URI is a local device (com:, udp://)\n"
    "  --config FILE        settings and devices from FILE (KEY = VALUE, [devices]); the\n"
    "                       command line wins; SIGHUP reads it again\n"
    "  --keyfile FILE       the users from a key file (default: the built-in ones, in memory,\n"
    "                       without remote administration)\n"
    "  --listen ADDRESS     the IPv4 address to accept links on (default: all)\n"
    "  --metrics ADDRESS:PORT  serve GET /metrics (Prometheus) and GET /status (JSON) there\n"
    "  --max-links N        client links at once (default 4096; 256 per client address)\n"
    "  --idle-limit SECONDS end a client link that sends nothing for this long (default 600; 0: never)\n"
    "  --link v1|v2|any     the link versions accepted (default any: both; v2 refuses\n"
    "                       clients of the first version, which has no replay protection)\n"
    "  -v                   print the library's errors and warnings\n"
    "  --help, --version    this text; the version\n";

// Printed on standard error after a command-line or configuration mistake; `main` then exits with
// status 2.
const char usage_hint[] =
    "usage: tovix-adapter [--config FILE] [--keyfile FILE] [--max-links N] [--idle-limit SECONDS] "
    "[--link v1|v2|any] [-v] --device SERIAL=URI ...  (tovix-adapter --help)\n";

// Like ssh with a private key: a key file that others may read, or a folder
// in which they may read or replace it, deserves a word.
void warn_if_open_to_others(const std::string &keyfile) {
    // A key file that cannot be stat'ed gets no warning. The 077 mask catches any group or other
    // bit, so mode 0644 warns and prints "644".
    struct stat info;
    if (stat(keyfile.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
        fprintf(stderr,
                "tovix-adapter: warning: key file %s is open to group or others (mode %03o): chmod 600 %s\n",
                keyfile.c_str(), static_cast<unsigned>(info.st_mode & 0777), keyfile.c_str());
    const size_t slash = keyfile.rfind('/');
    // The folder is derived from the path: "keys" gives ".", "/k" gives "/", and "/etc/a/k" gives
    // "/etc/a". The 066 mask catches group or other read or write bits, so a folder with mode 0755
    // also warns.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : keyfile.substr(0, slash);
    if (stat(folder.c_str(), &info) == 0 && (info.st_mode & 066) != 0)
        fprintf(
            stderr,
            "tovix-adapter: warning: key file %s lies in %s, which group or others may read or change (mode "
            "%03o): keep key files in a folder only you can open\n",
            keyfile.c_str(), folder.c_str(), static_cast<unsigned>(info.st_mode & 0777));
}

// Settings a reload cannot change in a running adapter.
std::vector<const char *> settings_needing_restart(const adapter_settings &was, const adapter_settings &now) {
    // Only devices and verbosity are applied by a reload. Every other field that differs is named
    // here, so `main` can log it as waiting for a restart.
    std::vector<const char *> keys;
    if (was.keyfile != now.keyfile) keys.push_back("keyfile");
    if (was.listen != now.listen) keys.push_back("listen");
    if (was.metrics != now.metrics) keys.push_back("metrics");
    if (was.max_links != now.max_links) keys.push_back("max-links");
    if (was.idle_limit_s != now.idle_limit_s) keys.push_back("idle-limit");
    if (was.links != now.links) keys.push_back("link");
    return keys;
}

// The serial numbers in the order of `settings.devices`, which is the list of devices the metrics
// report on.
std::vector<uint32_t> serial_numbers(const adapter_settings &settings) {
    std::vector<uint32_t> serials;
    for (const auto &entry : settings.devices)
        serials.push_back(entry.first);
    return serials;
}

} // namespace

// Exit status 0 after a stop signal, 1 when the adapter cannot listen or something throws, and 2
// for a wrong command line or configuration.
int main(int argc, char **argv) {
    adapter_command_line command_line;
    adapter_settings settings;
    std::string mistake;
    if (parse_command_line(argc, argv, &command_line, &mistake)) {
        if (command_line.help) {
            fputs(help_text, stdout);
            return 0;
        }
        if (command_line.version) {
            printf("tovix-adapter (libtovix) %s\n", TOVIX_VERSION);
            return 0;
        }
        // Settings that load without error but name no device are still a mistake. The message
        // says whether a configuration file was also searched.
        if (load_settings(command_line, &settings, &mistake) && settings.devices.empty())
            mistake = command_line.config.empty()
                          ? "no --device given"
                          : "no device given: neither --device nor [devices] in " + command_line.config;
    }
    // `mistake` holds the reason both when the command line is refused and when the settings are.
    if (!mistake.empty()) {
        fprintf(stderr, "tovix-adapter: %s\n%s", mistake.c_str(), usage_hint);
        return 2;
    }
    adapter_devices devices;
    // Each device is turned back into "SERIAL=URI" text with the serial in uppercase hex. Serial
    // 0x1A2B with "com:/dev/ttyUSB0" gives "1A2B=com:/dev/ttyUSB0". Eight hex digits, '=' and the
    // NUL fit in the 16 bytes.
    for (const auto &[serial, uri] : settings.devices) {
        char assignment[16];
        snprintf(assignment, sizeof assignment, "%X=", serial);
        devices.add(assignment + uri, &mistake);
    }

    // `signals.wait` below returns one of these three numbers. SIGHUP reloads; the other two stop
    // the adapter.
    const stop_signals signals({SIGINT, SIGTERM, SIGHUP});

    // Always on: an open that fails says why in the adapter's own lines;
    // -v prints the library's errors and warnings, the link's too.
    static std::atomic<bool> verbose{settings.verbose};
    tovix_set_logging_callback(adapter_devices::log_line, &verbose);
    tovix_connect_link_log();
    try {
        if (!settings.keyfile.empty()) warn_if_open_to_others(settings.keyfile);
        adapter_metrics metrics;
        // Idle limit and metrics are set before `start`, so they already apply to the first link.
        adapter_server server(settings.keyfile, devices, settings.max_links, settings.links);
        server.set_idle_limit(settings.idle_limit_s);
        server.set_metrics(&metrics);
        metrics.set_devices(serial_numbers(settings));
        if (!settings.listen.empty()) server.set_listen_address(settings.listen);
        server.start();
        // `start` does not throw when it cannot listen; it reports the reason through
        // `listen_failure`, and the adapter exits with status 1.
        const std::string failure = server.listen_failure();
        if (!failure.empty()) {
            fprintf(stderr, "tovix-adapter: cannot listen on port %d: %s\n", server.port(), failure.c_str());
            return 1;
        }
        // Declared after `metrics` and `server`, so it is destroyed first. Its thread is joined
        // before the objects that the lambda refers to go away.
        std::unique_ptr<metrics_http> status;
        if (!settings.metrics.empty())
            status = std::make_unique<metrics_http>(
                settings.metrics, [&](const std::string &path, std::string *body, std::string *type) {
                    if (path == "/metrics") {
                        *body = metrics.prometheus_text(server.links());
                        *type = "text/plain; version=0.0.4";
                    } else if (path == "/status") {
                        *body = metrics.status_json(server.links());
                        *type = "application/json";
                    } else {
                        return false;
                    }
                    return true;
                });
        adapter_log("tovix-adapter: listening on port %d with %zu device(s)", server.port(), devices.size());
        // Prints only the host part of `--metrics` and the actually bound port, which differs from
        // the given one when port 0 was asked for.
        if (status)
            adapter_log("tovix-adapter: metrics on %s:%d",
                        settings.metrics.substr(0, settings.metrics.rfind(':')).c_str(), status->port());
        for (;;) {
            const int signal_number = signals.wait();
            if (signal_number != SIGHUP) {
                adapter_log("tovix-adapter: stopping on signal %d", signal_number);
                break;
            }
            adapter_settings reloaded;
            // A configuration that fails to load changes nothing: devices, metrics and verbosity
            // stay as they were.
            if (!load_settings(command_line, &reloaded, &mistake)) {
                adapter_log("tovix-adapter: reload refused, the configuration in use stays: %s",
                            mistake.c_str());
                continue;
            }
            adapter_log("tovix-adapter: reloaded %s", command_line.config.c_str());
            // Counted from the start, so that an added device's first open shows.
            metrics.set_devices(serial_numbers(reloaded));
            // `reconfigure` gets only the device list and returns one line per change, and each
            // line is logged.
            for (const std::string &change : server.reconfigure(reloaded.devices))
                adapter_log("tovix-adapter: %s", change.c_str());
            verbose = reloaded.verbose;
            // The comparison is always against the start-up values, which `settings` keeps for
            // these keys. So a key that still differs is logged again on every reload until the
            // next start.
            for (const char *key : settings_needing_restart(settings, reloaded))
                adapter_log("tovix-adapter: %s changed: takes effect at the next start", key);
            // What is in use now; the others keep their start-up values.
            settings.devices = reloaded.devices;
            // Only the fields applied live are copied, so the next reload compares the rest
            // against start-up.
            settings.verbose = reloaded.verbose;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-adapter: %s\n", e.what());
        return 1;
    }
    return 0;
}
