#include "lirp/uri.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

struct uri_case {
    std::string uri;
    bool accepted;
    std::string scheme, host, path, name, value;
    int port;
};

std::ostream &operator<<(std::ostream &out, const uri_case &c) {
    return out << '"' << c.uri.substr(0, 60) << '"';
}

class UriGrammar : public testing::TestWithParam<uri_case> {};

TEST_P(UriGrammar, ParsesFields) {
    const uri_case &c = GetParam();
    auto parsed = std::make_unique<lirp_uri_t>();
    int rc = lirp_uri_parse(c.uri.c_str(), parsed.get());
    ASSERT_EQ(rc == 0, c.accepted);
    if (!c.accepted) return;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->parameter_name, c.name);
    EXPECT_EQ(parsed->parameter_value, c.value);
    EXPECT_EQ(parsed->port, c.port);
}

const std::string k1023(1023, 'p');
const std::string k1022(1022, 'n');

INSTANTIATE_TEST_SUITE_P(
    Table, UriGrammar,
    testing::Values(uri_case{"com:/dev/ttyUSB0", true, "com", "", "/dev/ttyUSB0", "", "", 0},
                    uri_case{"com:///dev/ttyUSB0", true, "com", "", "/dev/ttyUSB0", "", "", 0},
                    uri_case{"com:///dev/ttyUSB0?a=b", true, "com", "", "/dev/ttyUSB0", "a", "b", 0},
                    uri_case{"com:/dev/ttyUSB0?a=b", true, "com", "", "/dev/ttyUSB0?a=b", "", "", 0},
                    uri_case{" \t com:/dev/x", true, "com", "", "/dev/x", "", "", 0},
                    uri_case{"com:", true, "com", "", "", "", "", 0},
                    uri_case{"udp://10.0.0.5:7000", true, "udp", "10.0.0.5", "", "", "", 7000},
                    uri_case{"udp://h: +12x", true, "udp", "h", "", "", "", 12},
                    uri_case{"udp://h:-5", true, "udp", "h", "", "", "", -5},
                    uri_case{"udp://H:P/x", true, "udp", "H:P", "x", "", "", 0},
                    uri_case{"udp://host", true, "udp", "host", "", "", "", 0},
                    uri_case{"ze-mra://H/S", true, "ze-mra", "H", "S", "", "", 0},
                    uri_case{"ze-mra://H:P/S", true, "ze-mra", "H:P", "S", "", "", 0},
                    uri_case{"ze-mra://H/S?x", true, "ze-mra", "H", "S", "", "", 0},
                    uri_case{"ze-mra://H/S?k=v=w", true, "ze-mra", "H", "S", "k", "v=w", 0},
                    uri_case{"ze-mra:///1234", true, "ze-mra", "", "/1234", "", "", 0},
                    uri_case{"com:" + k1023, true, "com", "", k1023, "", "", 0},
                    uri_case{"com:" + k1023 + "p", false, "", "", "", "", "", 0},
                    uri_case{"com:///" + k1023.substr(1) + "?" + k1022 + "=" + k1022, true, "com", "",
                             "/" + k1023.substr(1), k1022, k1022, 0},
                    uri_case{"com:///x?" + k1022 + "n=v", false, "", "", "", "", "", 0},
                    uri_case{"com:///x?n=" + k1022 + "v", false, "", "", "", "", "", 0},
                    uri_case{std::string(1023, 's') + ":x", true, std::string(1023, 's'), "", "x", "", "", 0},
                    uri_case{std::string(1024, 's') + ":x", false, "", "", "", "", "", 0},
                    uri_case{"udp://" + std::string(1023, 'h'), true, "udp", std::string(1023, 'h'), "", "",
                             "", 0},
                    uri_case{"udp://" + std::string(1024, 'h'), false, "", "", "", "", "", 0},
                    uri_case{"udp://" + std::string(1024, 'h') + "/p", false, "", "", "", "", "", 0},
                    uri_case{"no colon", false, "", "", "", "", "", 0},
                    uri_case{"scheme://", false, "", "", "", "", "", 0},
                    uri_case{"udp://H:0", false, "", "", "", "", "", 0},
                    // beyond 32 bits: refused before narrowing, never wrapped into range
                    uri_case{"udp://127.0.0.1:4294972296", false, "", "", "", "", "", 0},
                    uri_case{"udp://127.0.0.1:4294967297", false, "", "", "", "", "", 0},
                    uri_case{"udp://127.0.0.1:2147483648", false, "", "", "", "", "", 0},
                    uri_case{"udp://127.0.0.1:-2147483649", false, "", "", "", "", "", 0},
                    uri_case{"udp://127.0.0.1:99999999999999999999999", false, "", "", "", "", "", 0},
                    uri_case{"udp://127.0.0.1:2147483647", true, "udp", "127.0.0.1", "", "", "", 2147483647},
                    uri_case{"udp://H:x", false, "", "", "", "", "", 0},
                    uri_case{"udp://H:", false, "", "", "", "", "", 0}));

} // namespace
