// Device URI: scheme:path, scheme://host[:port], scheme://host/path[?name=value].
#pragma once

#include <cstdint>

constexpr int LIRP_URI_FIELD = 1024; // each text holds at most 1023 characters

struct lirp_uri_t {
    char scheme[LIRP_URI_FIELD];
    char host[LIRP_URI_FIELD];
    char path[LIRP_URI_FIELD];
    char parameter_name[LIRP_URI_FIELD];
    char parameter_value[LIRP_URI_FIELD];
    int32_t port;
};

// Both return 0 when the text was accepted, 1 when it was not. The record is
// zero-filled by the caller; after a failure it may hold partial fields.
int lirp_uri_parse(const char *uri, lirp_uri_t *parsed);
int parse_uri_after_path(const char *text, lirp_uri_t *parsed);
