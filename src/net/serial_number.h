// The serial number of a device behind a network adapter, as a URI path gives it.
#pragma once

#include <cstdint>

// Reads one to eight hexadecimal digits, optionally after "0x" or "0X", and
// nothing else; one leading "/" (ze-mra:///1234) is not part of the number.
// False for anything else, so no text opens a device it does not name.
bool parse_serial_number(const char *path, uint32_t *serial);
