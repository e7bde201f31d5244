// The adapter's settings, from its command line and its configuration file
// (--config FILE): every option of the command line is also a key of the
// file (--max-links 8 is "max-links = 8"), and the command line wins. Devices
// come from --device and the file's [devices] section; for a serial number
// in both, the command line's URI wins.
#pragma once

#include <veska/veska.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct adapter_settings {
    std::string keyfile;                                // empty: the built-in users, in memory
    std::string listen;                                 // dotted IPv4 address; empty: all
    std::string metrics;                                // ADDRESS:PORT of the status server; empty: none
    unsigned max_links = 0;                             // 0: the server's default
    unsigned idle_limit_s = 600;                        // 0: never
    veska::link_choice links = veska::link_choice::any; // the link versions accepted
    bool verbose = false;
    std::map<uint32_t, std::string> devices; // serial number -> local device URI
};

struct adapter_command_line {
    bool help = false;
    bool version = false;
    std::string config; // --config FILE
    adapter_settings settings;
    std::set<std::string> given; // keys set on the command line
};

// false with *error naming the mistake ("unknown argument --x", "--max-links
// needs a number from 1 to 1000000, not 0").
bool parse_command_line(int argc, char **argv, adapter_command_line *out, std::string *error);

// The settings to run with: the file's (when --config was given) under the
// command line's. false with *error naming the file and line of a mistake
// ("adapter.conf:7: unknown key frob"). Reading again later (SIGHUP) gives
// the settings to reload with.
bool load_settings(const adapter_command_line &command_line, adapter_settings *out, std::string *error);
