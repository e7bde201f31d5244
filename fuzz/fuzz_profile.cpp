// Profile text through tovix_set_profile: the whole document is parsed and
// its line objects read; the unknown handle makes every device call fail
// before anything would be sent.
#include "tovix.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    tovix_set_profile(-1, text.c_str());
    return 0;
}
