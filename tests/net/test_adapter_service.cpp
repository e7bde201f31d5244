// The adapter's service parts on their own: the configuration file reader and
// the status server, over a real file and a real TCP connection.
#include "adapter_config.h"
#include "adapter_metrics.h"
#include "adapter_options.h"
#include "metrics_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Each test in this fixture writes its text to one fixed temporary path, and the path is removed
// after every test, so no case can read a file left behind by an earlier one.
class ConfigFile : public ::testing::Test {
  protected:
    // The expected errors in these tests are written as suffixes and compared against path plus
    // suffix, because every file-related message starts with the file's path.
    std::string path = testing::TempDir() + "adapter_config_test.conf";
    // remove's result is ignored: in MissingFileSaysWhy the path is never written, so there is
    // nothing to remove.
    void TearDown() override { remove(path.c_str()); }
    bool read(const std::string &text, adapter_config_file *out, std::string *error) {
        // The temporary ofstream truncates any earlier content and is destroyed at the end of this
        // statement, which flushes and closes the file before read_adapter_config opens it.
        std::ofstream(path) << text;
        return read_adapter_config(path, out, error);
    }
};

TEST_F(ConfigFile, SettingsAndDevicesWithCommentsAndBlanks) {
    adapter_config_file file;
    std::string error;
    // The text combines a comment line, a blank line, spaces around both key and value, a CRLF
    // line ending, and a comment inside the devices section; all of them must be skipped or
    // trimmed.
    ASSERT_TRUE(read("# the adapter\n\n  keyfile = /etc/tovix/adapter.keys  \nlisten=0.0.0.0\r\n"
                     "[devices]\n# a port\n1234 = com:/dev/ttyUSB0\n99 = udp://127.0.0.1:7000\n",
                     &file, &error))
        << error;
    // Only two settings result: comments and blanks make no entries, and after the [devices]
    // header the pairs go into devices instead.
    ASSERT_EQ(file.settings.size(), 2u);
    EXPECT_EQ(file.settings[0].key, "keyfile");
    EXPECT_EQ(file.settings[0].value, "/etc/tovix/adapter.keys");
    // Lines are counted from 1 and include comments and blanks: 1 comment, 2 blank, 3 keyfile, 4
    // listen, 5 [devices], 6 comment, 7 device 1234, 8 device 99.
    EXPECT_EQ(file.settings[0].line, 3);
    EXPECT_EQ(file.settings[1].value, "0.0.0.0");
    ASSERT_EQ(file.devices.size(), 2u);
    EXPECT_EQ(file.devices[0].key, "1234");
    EXPECT_EQ(file.devices[0].value, "com:/dev/ttyUSB0");
    EXPECT_EQ(file.devices[1].line, 8);
    // config_place gives the "path:line: " prefix that also starts every file error checked below.
    EXPECT_EQ(config_place(file, file.devices[1]), path + ":8: ");
}

TEST_F(ConfigFile, LayoutMistakesNameFileAndLine) {
    const struct {
        const char *text;
        std::string error;
    } cases[] = {
        {"listen = 0.0.0.0\nfrob\n", ":2: expected KEY = VALUE, found: frob"},
        {"\n[servers]\n", ":2: unknown section [servers] (only [devices])"},
        {"= 3\n", ":1: missing key before '='"},
        {"keyfile =\n", ":1: missing value for keyfile"},
        {"listen = a\n# x\nlisten = b\n", ":3: listen set twice (first on line 1)"},
    };
    // A fresh file object and error string for each case, so a message left over from an earlier
    // case cannot satisfy the check.
    for (const auto &c : cases) {
        adapter_config_file file;
        std::string error;
        EXPECT_FALSE(read(c.text, &file, &error)) << c.text;
        EXPECT_EQ(error, path + c.error);
    }
}

TEST_F(ConfigFile, MissingFileSaysWhy) {
    adapter_config_file file;
    std::string error;
    // The ".none" path is never written, so the read fails and the message ends in the system's
    // text for a missing file.
    EXPECT_FALSE(read_adapter_config(path + ".none", &file, &error));
    EXPECT_EQ(error, path + ".none: cannot read: No such file or directory");
}

// Builds an argv as main would receive it, with a program name in front, from strings that are
// copied into args.
adapter_command_line command_line(std::vector<std::string> args, std::string *error) {
    args.insert(args.begin(), "tovix-adapter");
    std::vector<char *> argv;
    // The pointers point into args, which is this function's own copy and outlives the parse call;
    // data() on a non-const string gives a writable char*.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // On success error is set to empty, so callers can simply test error == ""; on failure the
    // parser's message stays.
    adapter_command_line line;
    *error = parse_command_line(static_cast<int>(argv.size()), argv.data(), &line, error) ? "" : *error;
    return line;
}

TEST_F(ConfigFile, CommandLineWinsOverTheFile) {
    // Written directly rather than through read(), because here load_settings reads the file
    // itself through --config.
    std::ofstream(path) << "listen = 10.0.0.1\nmax-links = 8\nidle-limit = 0\nverbose = yes\nlink = v1\n"
                        << "[devices]\n1234 = com:/dev/ttyUSB0\n99 = udp://127.0.0.1:7000\n";
    std::string error;
    const adapter_command_line line =
        command_line({"--config", path, "--listen", "127.0.0.1", "--device", "99=com:/dev/ttyS1", "--device",
                      "5=udp://127.0.0.1:7001", "--metrics", "127.0.0.1:9150", "--link", "v2"},
                     &error);
    ASSERT_EQ(error, "");
    adapter_settings settings;
    // load_settings merges the file named by --config with the command line: file values such as
    // max-links 8, idle-limit 0 and verbose yes survive, while listen and link come from the
    // command line.
    ASSERT_TRUE(load_settings(line, &settings, &error)) << error;
    EXPECT_EQ(settings.listen, "127.0.0.1");
    EXPECT_EQ(settings.metrics, "127.0.0.1:9150");
    EXPECT_EQ(settings.max_links, 8u);
    // idle-limit accepts 0, whereas max-links 0 is refused in the next test.
    EXPECT_EQ(settings.idle_limit_s, 0u);
    EXPECT_TRUE(settings.verbose);
    EXPECT_EQ(settings.links, veska::link_choice::v2);
    // Keys are hexadecimal, so "1234" is 0x1234 and "99" is 0x99. Serial 99 takes the command
    // line's URI over the file's, 1234 comes only from the file, and 5 only from the command line.
    const std::map<uint32_t, std::string> devices = {
        {0x5, "udp://127.0.0.1:7001"}, {0x99, "com:/dev/ttyS1"}, {0x1234, "com:/dev/ttyUSB0"}};
    EXPECT_EQ(settings.devices, devices);
}

TEST_F(ConfigFile, MistakesInSettingsNameFileAndLine) {
    const struct {
        const char *text;
        std::string error;
    } cases[] = {
        {"# x\nfrob = 1\n", ":2: unknown key frob"},
        {"max-links = 0\n", ":1: max-links needs a number from 1 to 1000000, not 0"},
        {"idle-limit = -1\n", ":1: idle-limit needs a number of seconds: -1"},
        {"listen = 0.0.0\n", ":1: listen needs a dotted IPv4 address, not 0.0.0"},
        {"metrics = 9150\n", ":1: metrics needs ADDRESS:PORT (a dotted IPv4 address), not 9150"},
        {"verbose = 1\n", ":1: verbose needs yes or no, not 1"},
        {"link = V2\n", ":1: link takes v1, v2 or any, not V2"},
        {"keyfile = /nonexistent/keys\n",
         ":1: /nonexistent/keys is not a key file (an SQLite file holding a Users table)"},
        {"[devices]\n1A = com:/dev/ttyS0\n01a = com:/dev/ttyS1\n", ":3: serial number 01a given twice"},
        {"[devices]\nxyz = com:/dev/ttyS0\n",
         ":2: device must be SERIAL=URI with a hexadecimal serial number: xyz=com:/dev/ttyS0"},
        {"[devices]\n1 = ze-mra://127.0.0.1/1\n",
         ":2: not a serial (com:) or UDP (udp://HOST:PORT) device URI: ze-mra://127.0.0.1/1"},
    };
    for (const auto &c : cases) {
        std::ofstream(path) << c.text;
        std::string error;
        // The command line only names the file, so parsing must succeed; each mistake is reported
        // later, by load_settings, with the file's path and line.
        const adapter_command_line line = command_line({"--config", path}, &error);
        ASSERT_EQ(error, "");
        adapter_settings settings;
        EXPECT_FALSE(load_settings(line, &settings, &error)) << c.text;
        EXPECT_EQ(error, path + c.error);
    }
}

// Errors in arguments carry no path or line prefix, since they come from no file.
TEST(AdapterCommandLine, MistakesAreNamed) {
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--frob"}, "unknown argument --frob"},
        {{"--config"}, "--config needs a value"},
        {{"--max-links", "x"}, "--max-links needs a number from 1 to 1000000, not x"},
        {{"--listen", "::1"}, "--listen needs a dotted IPv4 address, not ::1"},
        {{"--device", "1=com:/dev/a", "--device", "01=com:/dev/b"}, "serial number 01 given twice"},
    };
    for (const auto &c : cases) {
        std::string error;
        // Only the error matters here; the returned command line is discarded. The last case shows
        // that "1" and "01" collide as the same serial on the command line too.
        command_line(c.args, &error);
        EXPECT_EQ(error, c.error);
    }
}

// One HTTP/1.0 exchange on a fresh connection; returns the whole answer.
std::string http(int port, const std::string &request) {
    // The answer is read until the server closes the connection, which is what ends an HTTP/1.0
    // exchange.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        close(fd);
        return "connect failed";
    }
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would kill the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "send failed";
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // The loop stops at 0 (orderly close) or -1 (error); in both cases whatever was read so far is
    // returned.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return answer;
}

TEST(MetricsHttp, ServesPathsRefusesOthersAndSaysWhyItCannotListen) {
    adapter_metrics metrics;
    // One configured serial and two requests: result 0 in 3 ms and -4 in 0.2 s. The 0.005 bucket
    // counts 1, and +Inf counts both, 2, so buckets are cumulative.
    metrics.set_devices({0x1234});
    metrics.request_done(0x1234, 0, 0.003);
    metrics.request_done(0x1234, -4, 0.2);
    // As the expectations below show, these values become 2 open version-1 links, 1 refusal for
    // "unknown user", 3 handshakes in progress and 4 failed.
    const link_counts links{{{1, 2}}, {{"unknown user", 1}}, 3, 4};
    // Port 0 lets the system choose a free port, which port() then reports. The handler fills the
    // body, sets the type only for /status, and returns false for any other path, which leads to
    // the 404 below.
    metrics_http server("127.0.0.1:0", [&](const std::string &path, std::string *body, std::string *type) {
        if (path == "/metrics")
            *body = metrics.prometheus_text(links);
        else if (path == "/status")
            *body = metrics.status_json(links), *type = "application/json";
        else
            return false;
        return true;
    });
    const std::string text = http(server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    // rfind with position 0 is a prefix test; the answer is HTTP/1.0 even though the request said
    // HTTP/1.1.
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("tovix_adapter_requests_total{serial=\"1234\",result=\"result_ok\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_requests_total{serial=\"1234\",result=\"result_nodevice\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_request_duration_seconds_bucket{serial=\"1234\",le=\"0.005\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_request_duration_seconds_bucket{serial=\"1234\",le=\"+Inf\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_links_refused_total{reason=\"unknown user\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_links_open{version=\"1\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_handshakes_in_progress 3\n"), std::string::npos);
    EXPECT_NE(text.find("tovix_adapter_handshakes_failed_total 4\n"), std::string::npos);
    const std::string status = http(server.port(), "GET /status HTTP/1.0\r\n\r\n");
    EXPECT_NE(status.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(status.find(
                  "{\"serial\": \"1234\", \"state\": \"configured\", \"requests\": {\"result_nodevice\": 1, "
                  "\"result_ok\": 1}}"),
              std::string::npos)
        << status;
    // An unknown path gives 404, a POST gives 405 even for a known path, and a request line that
    // cannot be parsed gives 400.
    EXPECT_EQ(http(server.port(), "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404 ", 0), 0u);
    EXPECT_EQ(http(server.port(), "POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405 ", 0), 0u);
    EXPECT_EQ(http(server.port(), "nonsense\r\n\r\n").rfind("HTTP/1.0 400 ", 0), 0u);

    try {
        // The handler is nullptr because construction must fail when the port is already bound, so
        // it would never be called.
        metrics_http second("127.0.0.1:" + std::to_string(server.port()), nullptr);
        ADD_FAILURE() << "a second server on the same port started";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot serve metrics on 127.0.0.1:" +
                                             std::to_string(server.port()) + ": Address already in use");
    }
    // These are a missing port, a host name instead of a dotted address, a port above 65535, and a
    // port that is not a number.
    for (const char *bad : {"127.0.0.1", "localhost:80", "127.0.0.1:65536", "127.0.0.1:x"}) {
        try {
            metrics_http refused(bad, nullptr);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("cannot serve metrics on ") + bad + ": not an IPv4 ADDRESS:PORT");
        }
    }
}

} // namespace
