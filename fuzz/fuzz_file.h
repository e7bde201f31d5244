// A per-process scratch file holding one fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

// Writes size bytes of data to name in a per-process scratch directory, replacing any earlier file
// of that name, and returns its path. Throws when the directory or file cannot be made.
inline std::string write_fuzz_file(const char *name, const uint8_t *data, size_t size) {
    // Made once, on the first call.
    static const std::string dir = [] {
        char pattern[] = "/tmp/tovix-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no scratch directory");
        return std::string(pattern);
    }();
    const std::string path = dir + "/" + name;
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    if (size > 0) fwrite(data, 1, size, file);
    fclose(file);
    return path;
}
