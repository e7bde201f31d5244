/*
 * Splits a device URI into the scheme, host, port, path and query fields of a record the caller
 * zeroed. lirp_uri_parse cuts off the scheme, then either keeps the rest as a path or passes what
 * follows '//' to parse_authority, which picks the host/path form or the host:port form. Queries
 * go through copy_query, which walks the pairs with lirp_uri_next_parameter to bound each one. Any
 * oversized field returns 1 at once.
 */
#include "lirp/uri.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t max_text = LIRP_URI_FIELD - 1;
// Query names and values are held one character shorter than the other fields: 1022.
constexpr size_t max_parameter = LIRP_URI_FIELD - 2;

// Copies length characters into a field; fails (1) when longer than max.
int copy_field(char *field, const char *text, size_t length, size_t max) {
    if (length > max) return 1;
    memcpy(field, text, length);
    field[length] = '\0';
    return 0;
}

// Keeps the query when every name and value fits.
int copy_query(lirp_uri_t *parsed, const char *query) {
    // The query as a whole must fit its 2047-character field before its pairs are checked.
    if (copy_field(parsed->query, query, strlen(query), LIRP_URI_QUERY - 1)) return 1;
    lirp_uri_parameter_t parameter;
    for (const char *cursor = parsed->query; lirp_uri_next_parameter(&cursor, &parameter);)
        if (parameter.name_length > max_parameter || parameter.value_length > max_parameter) return 1;
    return 0;
}

int parse_authority(const char *authority, lirp_uri_t *parsed) {
    const char *slash = strchr(authority, '/');
    if (slash == authority) return parse_uri_after_path(authority, parsed);
    if (slash != nullptr) {
        if (copy_field(parsed->host, authority, static_cast<size_t>(slash - authority), max_text)) return 1;
        return parse_uri_after_path(slash + 1, parsed);
    }
    // host:port?query: the query ends the authority.
    const char *question = strchr(authority, '?');
    const size_t length = question != nullptr ? static_cast<size_t>(question - authority) : strlen(authority);
    if (question != nullptr && copy_query(parsed, question + 1)) return 1;
    if (length > max_text) return 1;
    const char *colon = static_cast<const char *>(memchr(authority, ':', length));
    if (colon == nullptr) return copy_field(parsed->host, authority, length, max_text);
    copy_field(parsed->host, authority, static_cast<size_t>(colon - authority), max_text);
    // Read as strtol does; a value beyond 32 bits is refused before it is
    // narrowed, so no wrap-around can turn it into a valid port. 0 (or no
    // digits) is no port.
    errno = 0;
    long port = strtol(colon + 1, nullptr, 10);
    if (errno == ERANGE || port < INT32_MIN || port > INT32_MAX || port == 0) return 1;
    parsed->port = static_cast<int32_t>(port);
    return 0;
}

} // namespace

int parse_uri_after_path(const char *text, lirp_uri_t *parsed) {
    const char *question = strchr(text, '?');
    if (question == nullptr) return copy_field(parsed->path, text, strlen(text), max_text);
    if (copy_field(parsed->path, text, static_cast<size_t>(question - text), max_text)) return 1;
    return copy_query(parsed, question + 1);
}

bool lirp_uri_next_parameter(const char **cursor, lirp_uri_parameter_t *parameter) {
    const char *text = *cursor;
    // Leading '&'s are skipped, so a=1&&b yields the pairs a=1 and b and never an empty pair.
    while (*text == '&')
        ++text;
    if (*text == '\0') return false;
    const size_t length = strcspn(text, "&");
    const char *equals = static_cast<const char *>(memchr(text, '=', length));
    parameter->name = text;
    // For mode=fast the name length is 4 and the value is fast; for flag the value points at the
    // pair's end and has length 0.
    parameter->name_length = equals != nullptr ? static_cast<size_t>(equals - text) : length;
    parameter->value = equals != nullptr ? equals + 1 : text + length;
    parameter->value_length = static_cast<size_t>(text + length - parameter->value);
    *cursor = text + length;
    return true;
}

int lirp_uri_parse(const char *uri, lirp_uri_t *parsed) {
    while (*uri == ' ' || *uri == '\t')
        ++uri;
    const char *colon = strchr(uri, ':');
    if (colon == nullptr) return 1;
    if (copy_field(parsed->scheme, uri, static_cast<size_t>(colon - uri), max_text)) return 1;
    const char *rest = colon + 1;
    if (rest[0] != '/' || rest[1] != '/') {
        // Without '//', com:/dev/ttyUSB0 keeps /dev/ttyUSB0 as the path; a bare com: is accepted
        // with host and path empty.
        if (*rest == '\0') return 0;
        return copy_field(parsed->path, rest, strlen(rest), max_text);
    }
    const char *authority = rest + 2;
    if (*authority == '\0') return 1;
    return parse_authority(authority, parsed);
}
