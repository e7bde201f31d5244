// The adapter's configuration file, a text an operator edits by hand:
//
//   # comment lines start with '#'
//   keyfile = /etc/tovix/adapter.keys
//   listen = 0.0.0.0
//
//   [devices]
//   1234 = com:/dev/ttyUSB0
//
// Settings come before any section; [devices] holds "SERIAL = URI" lines.
// Blanks around keys and values are ignored. Reading checks the layout only;
// what a key means is checked by the caller, which names the line on error.
#pragma once

#include <string>
#include <vector>

struct config_line {
    int line = 0; // 1-based
    std::string key;
    std::string value;
};

struct adapter_config_file {
    std::string path;
    std::vector<config_line> settings; // before any section, each key once
    std::vector<config_line> devices;  // the [devices] section
};

// false with *error "PATH:LINE: reason" (or "PATH: reason" when the file
// cannot be read).
bool read_adapter_config(const std::string &path, adapter_config_file *out, std::string *error);

// "PATH:LINE: " for messages about one line.
std::string config_place(const adapter_config_file &file, const config_line &line);
