// The serial port layer on real pseudo-terminals.
#include "lirp/platform-posix.h"
#include "pty_peer.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Whole milliseconds, truncated.
long msec_since(steady::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// Widens byte by byte, which is right only for ASCII; it builds expected log text for the
// wide-character log capture.
std::wstring wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// Each test gets a fresh pseudo-terminal with the port opened on its slave. If the open fails,
// SetUp's assertion ends the test, fd stays -1 and TearDown skips the close.
class SerialPort : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(lirp_serial_port_open(peer.path().c_str(), &fd), result_ok); }
    void TearDown() override {
        if (fd >= 0) lirp_serial_port_close(fd);
    }
    PtyPeer peer;
    int fd = -1;
};

TEST_F(SerialPort, OpensRaw115200EightDataTwoStopBits) {
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    // Only the listed flags are compared: 8 data bits, two stop bits, no parity, no hardware flow
    // control, receiver on and modem lines ignored.
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VTIME counts tenths of a second. With VMIN 0, a read with no input returns empty after 0.5
    // s, which the idle-read test times.
    EXPECT_EQ(tio.c_cc[VTIME], 5);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
}

TEST_F(SerialPort, WritesAndReadsRawBytes) {
    // The set holds bytes a cooked line would change or act on: NUL, newline, carriage return, XON
    // 0x11, XOFF 0x13, DEL and 0xff.
    const std::string all = bytes({0, 1, 2, '\n', '\r', 3, 0x11, 0x13, 0x7f, 0xff});
    size_t size = all.size();
    ASSERT_EQ(lirp_serial_port_write(fd, reinterpret_cast<const uint8_t *>(all.data()), &size), result_ok);
    EXPECT_EQ(size, all.size());
    EXPECT_EQ(peer.read(all.size()), all);

    peer.send(all);
    uint8_t buffer[32];
    std::string got;
    // The bytes can come in several reads. An empty read would mean nothing came within 0.5 s, so
    // it fails the test instead of spinning.
    while (got.size() < all.size()) {
        size = sizeof buffer;
        ASSERT_EQ(lirp_read_serial_port(fd, buffer, &size), result_ok);
        ASSERT_GT(size, 0u);
        got.append(reinterpret_cast<char *>(buffer), size);
    }
    EXPECT_EQ(got, all);
}

TEST_F(SerialPort, IdleReadReturnsNothingAfterHalfASecond) {
    uint8_t buffer[4];
    size_t size = sizeof buffer;
    auto start = steady::now();
    EXPECT_EQ(lirp_read_serial_port(fd, buffer, &size), result_ok);
    EXPECT_EQ(size, 0u);
    // The bounds bracket the 0.5 s VTIME wait, with slack for scheduling.
    EXPECT_GE(msec_since(start), 400);
    EXPECT_LT(msec_since(start), 1500);
}

TEST_F(SerialPort, FlushDiscardsPendingInput) {
    peer.send("stale");
    // The 50 ms pause lets "stale" reach the port's input queue. Otherwise the flush could run on
    // an empty queue and the test would not show the stale bytes being discarded.
    usleep(50 * 1000);
    EXPECT_EQ(lirp_serial_port_flush(fd), result_ok);
    peer.send("x");
    uint8_t buffer[8];
    size_t size = sizeof buffer;
    ASSERT_EQ(lirp_read_serial_port(fd, buffer, &size), result_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), "x");
}

TEST_F(SerialPort, SecondOpenFailsAtOnceWhileTheFirstKeepsWorking) {
    LogCapture capture;
    int second = -1;
    auto start = steady::now();
    EXPECT_EQ(lirp_serial_port_open(peer.path().c_str(), &second), result_error);
    // A second open that waited for the lock would take longer than 200 ms.
    EXPECT_LT(msec_since(start), 200);
    EXPECT_TRUE(capture.contains_ending(
        wide("unable to open locked port " + peer.path() + ": " + strerror(EWOULDBLOCK))));
    size_t size = 1;
    const uint8_t byte = 'k';
    EXPECT_EQ(lirp_serial_port_write(fd, &byte, &size), result_ok);
    EXPECT_EQ(peer.read(1), "k");
}

TEST_F(SerialPort, PortThatStaysUnwritableIsNoDevice) {
    LogCapture capture;
    // Nobody reads the other end: once its buffer is full no byte goes out.
    const uint8_t byte = 'f';
    int result = result_ok;
    // Up to a million one-byte writes fill the unread buffer. The loop stops at the first result
    // other than ok, and that result must be result_nodevice.
    for (int i = 0; i < 1000000 && result == result_ok; ++i) {
        size_t size = 1;
        result = lirp_serial_port_write(fd, &byte, &size);
    }
    EXPECT_EQ(result, result_nodevice);
    EXPECT_TRUE(capture.contains_ending(L"serial port write failed: resource busy"));
}

TEST_F(SerialPort, HungUpLineIsNoDevice) {
    // Closing the master hangs up the slave the library holds, so both write and flush must report
    // result_nodevice.
    peer.hang_up();
    const uint8_t byte = 'h';
    size_t size = 1;
    EXPECT_EQ(lirp_serial_port_write(fd, &byte, &size), result_nodevice);
    EXPECT_EQ(lirp_serial_port_flush(fd), result_nodevice);
}

TEST_F(SerialPort, DescriptorAboveFdSetSizeWaitsForWritability) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = FD_SETSIZE + 64;
    // The soft limit is raised so descriptor FD_SETSIZE + 10 can exist; the test is skipped when
    // the hard limit forbids it.
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const int high = FD_SETSIZE + 10;
    // The duplicate cannot go into an fd_set, so the write's wait for writability must work
    // without one. It shares the open line, so the byte still reaches the peer.
    ASSERT_EQ(dup2(fd, high), high);
    const uint8_t byte = 'z';
    size_t size = 1;
    EXPECT_EQ(lirp_serial_port_write(high, &byte, &size), result_ok);
    EXPECT_EQ(peer.read(1), "z");
    close(high);
}

TEST(SerialPortOpen, MissingPathFails) {
    LogCapture capture;
    int fd = -1;
    EXPECT_EQ(lirp_serial_port_open("/dev/no-such-port", &fd), result_error);
    // The reason is never left out.
    EXPECT_TRUE(capture.contains_ending(L"unable to open port /dev/no-such-port: No such file or directory"));
    // The same missing path, reached through the public open with a com: URI.
    EXPECT_EQ(tovix_open_device("com:/dev/no-such-port"), result_error);
    // A file that is no terminal opens and locks, then fails with its reason.
    capture.clear();
    // /dev/null opens and locks, but reading its terminal attributes fails with ENOTTY.
    EXPECT_EQ(lirp_serial_port_open("/dev/null", &fd), result_error);
    EXPECT_TRUE(capture.contains_ending(wide("error getting port attrs: ") + wide(strerror(ENOTTY))));
}

TEST(Clocks, SleepWaitsAtLeastItsTime) {
    auto start = steady::now();
    // A zero sleep must return at once, and a 250 ms sleep must not wake early.
    lirp_msec_sleep(0);
    EXPECT_LT(msec_since(start), 50);
    start = steady::now();
    lirp_msec_sleep(250);
    EXPECT_GE(msec_since(start), 250);
}

} // namespace
