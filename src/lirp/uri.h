// Device URI: scheme:path, scheme://host[:port][?query], scheme://host/path[?query],
// where a query is name=value pairs joined by '&'.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LIRP_URI_FIELD = 1024; // each text holds at most 1023 characters
constexpr int LIRP_URI_QUERY = 2048; // the query: at most 2047 characters

struct lirp_uri_t {
    char scheme[LIRP_URI_FIELD];
    char host[LIRP_URI_FIELD];
    char path[LIRP_URI_FIELD];
    char query[LIRP_URI_QUERY]; // after the '?', as written; see lirp_uri_next_parameter
    int32_t port;
};

// Both return 0 when the text was accepted, 1 when it was not. The record is
// zero-filled by the caller; after a failure it may hold partial fields.
// Every name and value in the query holds at most 1022 characters.
int lirp_uri_parse(const char *uri, lirp_uri_t *parsed);
int parse_uri_after_path(const char *text, lirp_uri_t *parsed);

// One name=value pair of a query; a pair without '=' has an empty value.
struct lirp_uri_parameter_t {
    const char *name;
    size_t name_length;
    const char *value;
    size_t value_length;
};

// Takes the next non-empty pair at *cursor (inside a query) and moves past
// it; false when none is left.
bool lirp_uri_next_parameter(const char **cursor, lirp_uri_parameter_t *parameter);
