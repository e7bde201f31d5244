// A legacy configuration file's bytes read by extract_from_old_config.
#include "fuzz_file.h"

#include <veska/veska.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = write_fuzz_file("legacy.cfg", data, size);
    try {
        veska::extract_from_old_config(path);
    } catch (const std::exception &) {
    }
    return 0;
}
