// The settings a device URI's query gives, shared by every transport.
#pragma once

#include <cstdint>

enum lirp_crc_mode : int32_t { lirp_crc_check = 0, lirp_crc_ignore = 1 };
// The secure link versions a network device may use (the values of veska::link_choice).
enum lirp_link_choice : int32_t { lirp_link_any = 0, lirp_link_v1 = 1, lirp_link_v2 = 2 };

struct lirp_device_options_t {
    int32_t timeout_msec = 0;     // timeout=MS; 0: each transport's own limits
    int32_t crc = lirp_crc_check; // crc=check|ignore, a lirp_crc_mode
    int32_t link = lirp_link_any; // link=any|v1|v2, a lirp_link_choice (ze-mra: only)
};

// Fills options from a query (name=value pairs joined by '&'). A known name
// with a value out of its range is result_error, with a log line naming the
// parameter and what it accepts; an unknown name is logged as a warning and
// ignored.
int lirp_device_options_parse(const char *query, lirp_device_options_t *options);
