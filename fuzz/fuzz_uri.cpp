// The device URI grammar, its parameters, and the serial number a ze-mra path gives.
#include "lirp/device_options.h"
#include "lirp/uri.h"
#include "net/serial_number.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // cut at the first NUL, as C sees it
    auto parsed = std::make_unique<lirp_uri_t>();
    if (lirp_uri_parse(text.c_str(), parsed.get()) == 0) {
        uint32_t serial;
        parse_serial_number(parsed->path, &serial);
        lirp_device_options_t options;
        lirp_device_options_parse(parsed->query, &options);
    }
    uint32_t serial;
    parse_serial_number(text.c_str(), &serial);
    return 0;
}
