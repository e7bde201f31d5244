// Every failed open and request ends with one error line through the log
// callback naming the device URI, the cause and what to do; nothing reaches
// standard error. Runs in a network namespace of its own when it can (port
// 49150, and no route to the broadcast address there).
#include "fake_adapter.h"
#include "sim_servers.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <veska/veska.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each wide character becomes one char, so only plain ASCII text comes through unchanged.
std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

// The message of the last error line, without its context.
std::string last_error(const LogCapture &capture) {
    // Keeps the last error-level line that has a message; its first 33 characters are taken to be
    // the context and are cut off.
    std::string last;
    for (const captured_line &line : capture.lines())
        if (line.level == loglevel_error && !line.null_message) last = narrow(line.text).substr(33);
    return last;
}

// result defaults to result_error, the outcome of most failures; cases that end otherwise name
// their own code.
struct failure_case {
    const char *what;
    std::function<int()> fails; // the failing call; returns its result
    std::string line;           // the cause line, from its start
    int result = result_error;
};

class FailureCauses : public testing::Test {
  protected:
    // Captures the log and standard error around the call; the cause is matched as a prefix of the
    // last error line, so text after it is not checked.
    void check(const failure_case &c) {
        LogCapture capture;
        testing::internal::CaptureStderr();
        const int result = c.fails();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(last_error(capture).substr(0, c.line.size()), c.line) << c.what;
    }
    // A successful open is closed at once and counts as result_ok; a failed open's negative return
    // is passed on unchanged as the result.
    static int open(const std::string &uri) {
        int handle = tovix_open_device(uri.c_str());
        if (handle >= 0) tovix_close_device(&handle);
        return handle >= 0 ? result_ok : handle;
    }
};

TEST_F(FailureCauses, OpensSayWhyAndWhatToDo) {
    // mkstemp replaces XXXXXX and creates a regular file, a path that exists but is no serial
    // port.
    char not_a_port[] = "/tmp/tovix-not-a-port-XXXXXX";
    const int file = mkstemp(not_a_port);
    ASSERT_GE(file, 0);
    close(file);
    tovix_sim::PtyServer sim;
    // holder keeps the simulated port open through every case, so the second open of the same URI
    // finds it held.
    int holder = tovix_open_device(sim.uri().c_str());
    ASSERT_GE(holder, 0);

    const failure_case cases[] = {
        {"unknown scheme", [] { return open("foo://x"); },
         "cannot open foo://x: unknown scheme \"foo:\": the schemes are com:, udp: and ze-mra:"},
        {"bare path", [] { return open("/dev/ttyUSB0"); },
         "cannot open /dev/ttyUSB0: a path is not a device URI: did you mean com:/dev/ttyUSB0?"},
        {"no port", [] { return open("udp://127.0.0.1"); },
         "cannot open udp://127.0.0.1: no port given: write udp://HOST:PORT with a port from 1 to 65535"},
        {"bad port", [] { return open("udp://127.0.0.1:x"); },
         "cannot open udp://127.0.0.1:x: bad port \"x\": write HOST:PORT with a port from 1 to 65535"},
        {"unresolvable UDP host", [] { return open("udp://no-such-host.invalid:7000"); },
         "cannot open udp://no-such-host.invalid:7000: cannot resolve host \"no-such-host.invalid\""},
        {"missing serial port", [] { return open("com:/dev/no-such-port"); },
         "cannot open com:/dev/no-such-port: no such port /dev/no-such-port: is the device plugged in?"},
        {"no serial port given", [] { return open("com:"); },
         "cannot open com:: no port given: write com:/dev/ttyUSB0"},
        {"not a serial port", [&] { return open(std::string("com:") + not_a_port); },
         std::string("cannot open com:") + not_a_port + ": " + not_a_port + " is not a serial port"},
        {"port held elsewhere", [&] { return open(sim.uri()); },
         "cannot open " + sim.uri() + ": " + sim.path() + " is held by another process or handle"},
        {"bad serial number", [] { return open("ze-mra://127.0.0.1/123456789"); },
         "cannot open ze-mra://127.0.0.1/123456789: invalid serial number \"123456789\""},
        {"nobody listens", [] { return open("ze-mra://127.0.0.1/ABCD"); },
         "cannot open ze-mra://127.0.0.1/ABCD: nothing listens on 127.0.0.1:49150: is tovix-adapter running "
         "there?"},
        {"unresolvable adapter", [] { return open("ze-mra://no-such-host.invalid/1"); },
         "cannot open ze-mra://no-such-host.invalid/1: cannot resolve host \"no-such-host.invalid\""},
    };
    // All cases run in one test, with the temporary file and the held port shared between them.
    for (const failure_case &c : cases)
        check(c);
    // Releases the port and removes the temporary file made at the start.
    tovix_close_device(&holder);
    unlink(not_a_port);
}

// A user outside the port's group: checked in a child that drops root (this
// test runs in a process of its own, so the child forks no other thread).
TEST_F(FailureCauses, PermissionDeniedNamesThePortsGroup) {
    // Switching to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' exit-time checks hang in a child that has dropped root.
    GTEST_SKIP() << "a child that drops root is left to the build without sanitizers";
#endif
    tovix_sim::PtyServer sim;
    struct stat port;
    ASSERT_EQ(stat(sim.path().c_str(), &port), 0);
    // The expected text names whatever group owns this pseudo-terminal on the running system.
    const struct group *owner = getgrgid(port.st_gid); // tty on Debian for a pseudo-terminal
    ASSERT_NE(owner, nullptr);
    const std::string group = owner->gr_name;
    // expected stops before the closing parenthesis and is matched as a prefix in the child.
    const std::string expected = "cannot open " + sim.uri() + ": permission denied on " + sim.path() +
                                 ": the user is not in the " + group + " group (sudo usermod -aG " + group +
                                 " $USER";
    // Expectations in the child cannot reach the parent's results, so the child reports by its
    // exit status alone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Supplementary groups and the gid are dropped before the uid, because once the uid is
        // unprivileged the process may no longer change its groups; any failure exits with 2.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        LogCapture capture;
        testing::internal::CaptureStderr();
        const int result = open(sim.uri());
        const bool quiet = testing::internal::GetCapturedStderr().empty();
        // rfind with position 0 is a prefix test; the child exits 0 only if the open failed with
        // result_error, wrote nothing to standard error and logged the expected cause. _exit skips
        // the exit handlers of the copied parent state.
        _exit(result == result_error && quiet && last_error(capture).rfind(expected, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    // The test fails unless the child ran to a normal exit with status 0.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << expected;
}

TEST_F(FailureCauses, DiscoveryWithoutARouteToTheBroadcastAddress) {
    // A URI with only a serial number and no host starts discovery by broadcast; the root skip is
    // there because this path needs the test's own network namespace.
    if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
    check({"no route", [] { return open("ze-mra:1234"); },
           "cannot open ze-mra:1234: no route to the broadcast address 255.255.255.255"});
}

TEST_F(FailureCauses, AdapterFailures) {
    // The fake adapter in this process holds port 49150, so discovery cannot bind it and must say
    // that an adapter probably runs here.
    auto adapter = std::make_unique<FakeAdapter>();
    check(
        {"discovery on the adapter's host", [] { return open("ze-mra:1234"); },
         "cannot open ze-mra:1234: discovery cannot listen: port 49150 is taken on this host, so an adapter "
         "probably runs here: use ze-mra://HOST/SERIAL"});

    // Every open is answered with an open reply carrying false, the adapter's answer that it has
    // no device with that serial number.
    adapter->set_responder([](uint32_t, const std::vector<uint8_t> &message) {
        return std::vector<std::vector<uint8_t>>{
            adapter_messages::encode_open_reply(serial_of(message), false)};
    });
    check(
        {"device not held", [] { return open("ze-mra://127.0.0.1/42"); },
         "cannot open ze-mra://127.0.0.1/42: the adapter at 127.0.0.1 has no device with serial number 42"});

    // With the standard reply the open succeeds, and the responder is swapped afterwards so that
    // only the request on the open handle fails.
    adapter->set_responder(FakeAdapter::standard_reply);
    int handle = tovix_open_device("ze-mra://127.0.0.1/42");
    ASSERT_GE(handle, 0);
    // Answers every message with result_nodevice and 16 zero bytes; the call must return that code
    // rather than result_error.
    adapter->set_responder([](uint32_t, const std::vector<uint8_t> &message) {
        return std::vector<std::vector<uint8_t>>{
            FakeAdapter::reply(serial_of(message), result_nodevice, std::vector<uint8_t>(16))};
    });
    channel_for_line_t line{};
    check({"device unreachable", [&] { return tovix_get_channel_for_line_a(handle, &line); },
           "reading line A (gcha) on ze-mra://127.0.0.1/42 failed: the adapter at 127.0.0.1 cannot reach the "
           "device with serial number 42",
           result_nodevice});
    // Destroying the adapter ends the link while the handle stays open; the next request reports
    // the ended link with result_error.
    adapter.reset();
    check({"link ended", [&] { return tovix_get_channel_for_line_a(handle, &line); },
           "reading line A (gcha) on ze-mra://127.0.0.1/42 failed: the link to the adapter at 127.0.0.1 has "
           "ended"});
    tovix_close_device(&handle);

    // An adapter that holds another key for this client's user refuses it.
    adapter = std::make_unique<FakeAdapter>();
    // A different key for root-user on the new adapter makes it refuse this client's user at open.
    for (const veska::user_t &user : veska::predefined_users)
        if (user.name == "root-user") adapter->node().change_key_local(user.uid, veska::aes_key_t{7, 7, 7});
    check(
        {"user refused", [] { return open("ze-mra://127.0.0.1/42"); },
         "cannot open ze-mra://127.0.0.1/42: the adapter at 127.0.0.1 refused this client's user root-user"});
}

TEST_F(FailureCauses, RequestsSayWhatWasSentAndWhy) {
    // Held by a unique_ptr so the simulator can be destroyed while the handle is still open.
    auto sim = std::make_unique<tovix_sim::PtyServer>();
    const std::string uri = sim->uri();
    int handle = tovix_open_device(uri.c_str());
    ASSERT_GE(handle, 0);
    channel_for_line_t line{};
    line.ModuleNumber = 9;
    line.ChannelNumber = 7;
    // Module 9, channel 7 is refused by the simulator with errv, and the log line spells the value
    // out as module and channel.
    check({"value refused", [&] { return tovix_set_channel_for_line_b(handle, &line); },
           "setting line B to module 9, channel 7 (schb) on " + uri +
               " failed: the device rejected the value (errv)",
           result_value_error});
    // Handle 123456 is not open, so the line names the command and handle but no URI.
    check({"no such handle", [] { return tovix_reset(123456); },
           "resetting the device (rest) failed: no device is open with handle 123456"});
    sim.reset();
    // With the simulator gone the port reports the device missing, and the call returns
    // result_nodevice.
    check({"device gone", [&] { return tovix_get_channel_for_line_a(handle, &line); },
           "reading line A (gcha) on " + uri + " failed: the serial port reports the device gone",
           result_nodevice});
    tovix_close_device(&handle);
}

} // namespace
