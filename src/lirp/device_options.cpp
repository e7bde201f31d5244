/*
 * Reads a URI query's name=value pairs and writes each recognised one into an
 * lirp_device_options_t through the pointer-to-member of its row in known_parameters. Rows with
 * words store the matching word's index; the other rows store a decimal number within their
 * bounds. Members the query does not name keep what the caller set, and a repeated name leaves its
 * last value. The first invalid value stops parsing with result_error, after any earlier values
 * were already written.
 */
#include "lirp/device_options.h"

#include "lirp/uri.h"
#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A known parameter: a number within [low, high], or one of words (stored
// as its index).
struct known_parameter {
    const char *name;
    int32_t lirp_device_options_t::*member;
    long low, high;
    const char *const *words; // null-terminated; null for a number
    const char *accepted;     // for the refusal's log line
};

const char *const crc_words[] = {"check", "ignore", nullptr};
// Indexes must match the enum values: link=v2 gives 2, which is lirp_link_v2, and crc=ignore gives
// 1, which is lirp_crc_ignore.
const char *const link_words[] = {"any", "v1", "v2", nullptr}; // in the order of lirp_link_choice

// Adding a parameter: a member in lirp_device_options_t and a row here.
const known_parameter known_parameters[] = {
    {"timeout", &lirp_device_options_t::timeout_msec, 1, 600000, nullptr, "1 to 600000 (milliseconds)"},
    {"crc", &lirp_device_options_t::crc, 0, 0, crc_words, "check or ignore"},
    {"link", &lirp_device_options_t::link, 0, 0, link_words, "any, v1 or v2"},
};

bool parse_number(const std::string &text, long low, long high, int32_t *value) {
    // Digits only, so "-1", "+5" and " 5" are refused before strtol, which would accept them.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long number = strtol(text.c_str(), nullptr, 10);
    // ERANGE catches digit strings too long for a long; timeout=0 fails the low bound of 1, and
    // timeout=600001 fails the high one.
    if (errno == ERANGE || number < low || number > high) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

bool parse_word(const std::string &text, const char *const *words, int32_t *value) {
    for (int32_t i = 0; words[i] != nullptr; ++i)
        if (text == words[i]) {
            *value = i;
            return true;
        }
    return false;
}

} // namespace

int lirp_device_options_parse(const char *query, lirp_device_options_t *options) {
    lirp_uri_parameter_t parameter;
    for (const char *cursor = query; lirp_uri_next_parameter(&cursor, &parameter);) {
        const std::string name(parameter.name, parameter.name_length);
        const std::string value(parameter.value, parameter.value_length);
        const known_parameter *known = nullptr;
        for (const known_parameter &candidate : known_parameters)
            if (name == candidate.name) known = &candidate;
        if (known == nullptr) {
            TLOG_W("unknown URI parameter \"%s\" ignored", name.c_str());
            continue;
        }
        // A failed parse leaves *field untouched, so the member keeps its earlier value.
        int32_t *field = &(options->*known->member);
        const bool valid = known->words != nullptr ? parse_word(value, known->words, field)
                                                   : parse_number(value, known->low, known->high, field);
        if (!valid) {
            TLOG_E("invalid URI parameter %s=\"%s\": accepted values are %s", known->name, value.c_str(),
                   known->accepted);
            tovix_note_cause("invalid URI parameter %s=\"%s\": write %s=VALUE with %s", known->name,
                             value.c_str(), known->name, known->accepted);
            return result_error;
        }
    }
    return result_ok;
}
