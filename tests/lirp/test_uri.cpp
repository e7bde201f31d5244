/*
 * Tests the URI layer in three stages. First, a parameterised table feeds each uri_case to
 * lirp_uri_parse and compares the scheme, host, path, query and port it fills in. Second,
 * parameters_of walks a query string pair by pair through lirp_uri_next_parameter. Third,
 * lirp_device_options_parse and tovix_open_device are checked for which parameter values they
 * accept, with a LogCapture recording each case's log lines so the exact message can be matched.
 */
#include "lirp/device_options.h"
#include "lirp/uri.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// One table row. When accepted is false the expected fields are never read, because the test
// returns right after the acceptance check.
struct uri_case {
    std::string uri;
    bool accepted;
    std::string scheme, host, path, query;
    int port;
};

// Lets gtest name a failing row by its input. The cut to 60 characters keeps the 1000-plus
// character rows readable in the output.
std::ostream &operator<<(std::ostream &out, const uri_case &c) {
    return out << '"' << c.uri.substr(0, 60) << '"';
}

class UriGrammar : public testing::TestWithParam<uri_case> {};

TEST_P(UriGrammar, ParsesFields) {
    const uri_case &c = GetParam();
    auto parsed = std::make_unique<lirp_uri_t>();
    int rc = lirp_uri_parse(c.uri.c_str(), parsed.get());
    // Only a return of 0 counts as accepted. ASSERT stops the test so that the fields of a refused
    // parse are never compared.
    ASSERT_EQ(rc == 0, c.accepted);
    if (!c.accepted) return;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->query, c.query);
    EXPECT_EQ(parsed->port, c.port);
}

// k1023 and k1022 sit exactly at the length limits the table probes. A 1023-character path or host
// is accepted and 1024 is refused. A query name or value of 1022 is accepted and 1023 is refused.
// A whole query may be 2047 characters: "k1022=k1022&b" is 1022+1+1022+2 = 2047 and passes, while
// "&bc" makes it 2048 and fails.
const std::string k1023(1023, 'p');
const std::string k1022(1022, 'n');

// The rows pin down these rules. A query is split off only after the "//" form, so
// "com:/dev/ttyUSB0?a=b" keeps '?' in its path. Leading blanks before the scheme are skipped. The
// port is read with a sign and leading space and stops at the first non-digit, so "h: +12x" gives
// 12. A colon stays inside the host when a path follows, as in "H:P/x". Port 0, an empty or
// non-numeric port, and any value outside 32-bit int are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, UriGrammar,
    testing::Values(
        uri_case{"com:/dev/ttyUSB0", true, "com", "", "/dev/ttyUSB0", "", 0},
        uri_case{"com:///dev/ttyUSB0", true, "com", "", "/dev/ttyUSB0", "", 0},
        uri_case{"com:///dev/ttyUSB0?a=b", true, "com", "", "/dev/ttyUSB0", "a=b", 0},
        uri_case{"com:/dev/ttyUSB0?a=b", true, "com", "", "/dev/ttyUSB0?a=b", "", 0},
        uri_case{" \t com:/dev/x", true, "com", "", "/dev/x", "", 0},
        uri_case{"com:", true, "com", "", "", "", 0},
        uri_case{"udp://10.0.0.5:7000", true, "udp", "10.0.0.5", "", "", 7000},
        uri_case{"udp://h: +12x", true, "udp", "h", "", "", 12},
        uri_case{"udp://h:-5", true, "udp", "h", "", "", -5},
        uri_case{"udp://H:P/x", true, "udp", "H:P", "x", "", 0},
        uri_case{"udp://host", true, "udp", "host", "", "", 0},
        uri_case{"ze-mra://H/S", true, "ze-mra", "H", "S", "", 0},
        uri_case{"ze-mra://H:P/S", true, "ze-mra", "H:P", "S", "", 0},
        uri_case{"ze-mra://H/S?x", true, "ze-mra", "H", "S", "x", 0},
        uri_case{"ze-mra://H/S?k=v=w", true, "ze-mra", "H", "S", "k=v=w", 0},
        uri_case{"ze-mra:///1234", true, "ze-mra", "", "/1234", "", 0},
        uri_case{"com:" + k1023, true, "com", "", k1023, "", 0},
        uri_case{"com:" + k1023 + "p", false, "", "", "", "", 0},
        uri_case{"com:///" + k1023.substr(1) + "?" + k1022 + "=" + k1022, true, "com", "",
                 "/" + k1023.substr(1), k1022 + "=" + k1022, 0},
        uri_case{"com:///x?" + k1022 + "n=v", false, "", "", "", "", 0},
        uri_case{"com:///x?n=" + k1022 + "v", false, "", "", "", "", 0},
        uri_case{std::string(1023, 's') + ":x", true, std::string(1023, 's'), "", "x", "", 0},
        uri_case{std::string(1024, 's') + ":x", false, "", "", "", "", 0},
        uri_case{"udp://" + std::string(1023, 'h'), true, "udp", std::string(1023, 'h'), "", "", 0},
        uri_case{"udp://" + std::string(1024, 'h'), false, "", "", "", "", 0},
        uri_case{"udp://" + std::string(1024, 'h') + "/p", false, "", "", "", "", 0},
        uri_case{"no colon", false, "", "", "", "", 0}, uri_case{"scheme://", false, "", "", "", "", 0},
        uri_case{"udp://H:0", false, "", "", "", "", 0},
        // beyond 32 bits: refused before narrowing, never wrapped into range
        uri_case{"udp://127.0.0.1:4294972296", false, "", "", "", "", 0},
        uri_case{"udp://127.0.0.1:4294967297", false, "", "", "", "", 0},
        uri_case{"udp://127.0.0.1:2147483648", false, "", "", "", "", 0},
        uri_case{"udp://127.0.0.1:-2147483649", false, "", "", "", "", 0},
        uri_case{"udp://127.0.0.1:99999999999999999999999", false, "", "", "", "", 0},
        uri_case{"udp://127.0.0.1:2147483647", true, "udp", "127.0.0.1", "", "", 2147483647},
        uri_case{"udp://H:x", false, "", "", "", "", 0}, uri_case{"udp://H:", false, "", "", "", "", 0},
        // Several parameters; on host:port the query ends the authority.
        uri_case{"udp://10.0.0.5:7000?timeout=300&crc=ignore", true, "udp", "10.0.0.5", "",
                 "timeout=300&crc=ignore", 7000},
        uri_case{"udp://h?timeout=5", true, "udp", "h", "", "timeout=5", 0},
        uri_case{"udp://h:7?" + k1022 + "n=1", false, "", "", "", "", 0},
        uri_case{"ze-mra://H/S?a=1&&b=2&", true, "ze-mra", "H", "S", "a=1&&b=2&", 0},
        uri_case{"com:///x?a=1&" + k1022 + "n=v", false, "", "", "", "", 0},
        uri_case{"com:///x?" + k1022 + "=" + k1022 + "&b", true, "com", "", "/x", k1022 + "=" + k1022 + "&b",
                 0},
        uri_case{"com:///x?" + k1022 + "=" + k1022 + "&bc", false, "", "", "", "", 0}));

// Copies each name and value using the lengths that lirp_uri_next_parameter reports. That call
// advances cursor through the query and returns false once no pair is left.
std::vector<std::pair<std::string, std::string>> parameters_of(const char *query) {
    std::vector<std::pair<std::string, std::string>> out;
    lirp_uri_parameter_t p;
    for (const char *cursor = query; lirp_uri_next_parameter(&cursor, &p);)
        out.emplace_back(std::string(p.name, p.name_length), std::string(p.value, p.value_length));
    return out;
}

TEST(UriParameters, PairsAreSplitAtAmpersandsAndTheFirstEquals) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    // An empty query yields no pairs. Empty segments from "&&" or a trailing '&' are skipped, a
    // bare name like "c" gets an empty value, and only the first '=' splits, so "k=v=w" gives the
    // value "v=w".
    EXPECT_EQ(parameters_of(""), pairs{});
    EXPECT_EQ(parameters_of("timeout=300"), (pairs{{"timeout", "300"}}));
    EXPECT_EQ(parameters_of("&a=1&&b=&c&k=v=w&"), (pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"k", "v=w"}}));
}

// When a parameter is absent its accepted result is timeout 0, crc check and link any. A bad value
// refuses the whole query, while an unknown name is accepted with a warning.
TEST(UriParameters, KnownNamesAreCheckedUnknownOnesOnlyWarnedAbout) {
    const struct {
        const char *query;
        bool accepted;
        int timeout;
        int crc;
        const wchar_t *logged; // a line ending so, or null
        // The default member initializer lets rows without a link column expect lirp_link_any.
        int link = lirp_link_any;
    } cases[] = {
        {"", true, 0, lirp_crc_check, nullptr},
        {"timeout=1", true, 1, lirp_crc_check, nullptr},
        {"timeout=600000&crc=ignore", true, 600000, lirp_crc_ignore, nullptr},
        {"crc=check", true, 0, lirp_crc_check, nullptr},
        {"x=y&timeout=250", true, 250, lirp_crc_check, L"unknown URI parameter \"x\" ignored"},
        {"timeout=0", false, 0, 0,
         L"invalid URI parameter timeout=\"0\": accepted values are 1 to 600000 (milliseconds)"},
        {"timeout=600001", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"timeout=-5", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"timeout=", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"timeout", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"timeout=3s", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"timeout=99999999999999999999", false, 0, 0, L"accepted values are 1 to 600000 (milliseconds)"},
        {"crc=off", false, 0, 0, L"invalid URI parameter crc=\"off\": accepted values are check or ignore"},
        {"crc=", false, 0, 0, L"accepted values are check or ignore"},
        {"link=v1", true, 0, lirp_crc_check, nullptr, lirp_link_v1},
        {"link=v2&crc=ignore", true, 0, lirp_crc_ignore, nullptr, lirp_link_v2},
        {"link=any", true, 0, lirp_crc_check, nullptr, lirp_link_any},
        {"link=V2", false, 0, 0, L"invalid URI parameter link=\"V2\": accepted values are any, v1 or v2"},
    };
    for (const auto &c : cases) {
        // Names the query in any failure message, because the same loop checks every row.
        SCOPED_TRACE(c.query);
        // A fresh capture per row keeps one row's log lines from satisfying or spoiling the next
        // row's check.
        LogCapture capture;
        lirp_device_options_t options;
        EXPECT_EQ(lirp_device_options_parse(c.query, &options) == result_ok, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(options.timeout_msec, c.timeout);
            EXPECT_EQ(options.crc, c.crc);
            EXPECT_EQ(options.link, c.link);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains_ending(c.logged));
        } else {
            // When no line is expected, nothing at all may be logged, so accepted known parameters
            // must stay silent.
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

// A bad value fails the open of any scheme, before the device is touched;
// an unknown name does not.
TEST(UriParameters, BadValueFailsTheOpen) {
    // One bad value per scheme. Each open must fail with the invalid-parameter line and without
    // "failed to create", which shows the query is checked before any transport is made.
    for (const char *uri :
         {"com:///dev/null?timeout=0", "udp://127.0.0.1:9?crc=no", "ze-mra://127.0.0.1/1?timeout=x"}) {
        LogCapture capture;
        EXPECT_EQ(tovix_open_device(uri), result_error) << uri;
        EXPECT_TRUE(capture.contains("invalid URI parameter")) << uri;
        EXPECT_FALSE(capture.contains("failed to create")) << uri;
    }
    LogCapture capture;
    // An unknown name only warns, so the open succeeds with a non-negative handle that must then
    // be closed.
    int handle = tovix_open_device("udp://127.0.0.1:9?colour=blue");
    EXPECT_GE(handle, 0);
    EXPECT_TRUE(capture.contains_ending(L"unknown URI parameter \"colour\" ignored"));
    tovix_close_device(&handle);
}

} // namespace
