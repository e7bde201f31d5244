// The settings a device URI's query gives, shared by every transport.
#pragma once

#include <cstdint>

enum lirp_crc_mode : int32_t { lirp_crc_check = 0, lirp_crc_ignore = 1 };

struct lirp_device_options_t {
    int32_t timeout_msec = 0;     // timeout=MS; 0: each transport's own limits
    int32_t crc = lirp_crc_check; // crc=check|ignore, a lirp_crc_mode
};

// Fills options from a query (name=value pairs joined by '&'). A known name
// with a value out of its range fails (1) with a log line naming the
// parameter and what it accepts; an unknown name is logged as a warning and
// ignored. 0 on success.
int lirp_device_options_parse(const char *query, lirp_device_options_t *options);
