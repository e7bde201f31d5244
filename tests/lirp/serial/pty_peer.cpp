/*
 * The test's side of a pseudo-terminal. The constructor opens a raw master and also keeps the
 * slave open; the library opens the slave again by its path. read, drain and send move bytes
 * through the master, answer_zerosync plays the device's half of a resynchronisation, and hang_up
 * closes both ends. frame and bytes build the byte strings of device answers.
 */
#include "pty_peer.h"

#include "sim_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

PtyPeer::PtyPeer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before the slave can be opened.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    path_ = name;
    struct termios tio;
    tcgetattr(master_, &tio);
    // The line is made raw, so the peer's bytes are neither echoed nor translated before the
    // library sets up the port itself.
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    // O_NOCTTY stops the test process from taking the line as its controlling terminal.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("open slave");
}

PtyPeer::~PtyPeer() { hang_up(); }

std::string PtyPeer::read(size_t n, int timeout_ms) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {master_, POLLIN, 0};
        // A poll timeout or interruption loops back, and the deadline check above then ends the
        // loop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        // Asks only for the bytes still missing, so anything beyond n stays queued for the next
        // read or drain.
        ssize_t r = ::read(master_, buffer, std::min(sizeof buffer, n - got.size()));
        // End of file or an error, such as after a hang-up, ends the read early with what has
        // arrived.
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

std::string PtyPeer::drain(int quiet_ms) {
    std::string got;
    for (;;) {
        struct pollfd p = {master_, POLLIN, 0};
        // The call ends only after quiet_ms with no byte, so it runs on for as long as the library
        // keeps sending.
        if (poll(&p, 1, quiet_ms) <= 0) return got;
        char buffer[4096];
        ssize_t r = ::read(master_, buffer, sizeof buffer);
        if (r <= 0) return got;
        got.append(buffer, static_cast<size_t>(r));
    }
}

void PtyPeer::send(const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t w = write(master_, data.data() + done, data.size() - done);
        if (w < 0) {
            // An interrupted write is retried, and a partial write continues from done.
            if (errno == EINTR) continue;
            throw std::runtime_error("write to pty master");
        }
        done += static_cast<size_t>(w);
    }
}

void PtyPeer::send_bytewise(const std::string &data) {
    for (char c : data) {
        send(std::string(1, c));
        // The 2 ms pause makes the library more likely to receive each byte in a read of its own,
        // which exercises reassembly of split answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool PtyPeer::answer_zerosync() {
    // Needs exactly 64 zero bytes within read's default 3 s; anything else or fewer returns false
    // without answering.
    if (read(64) != std::string(64, '\0')) return false;
    send(std::string(1, '\0'));
    return true;
}

void PtyPeer::hang_up() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    // Setting both to -1 makes a second call, such as from the destructor, do nothing.
    slave_ = master_ = -1;
}

std::string frame(const std::string &code, const std::string &payload) {
    std::string out = code + payload;
    if (!payload.empty()) {
        // The CRC covers only the payload, not the code, and is appended low byte first: 0xE181
        // goes out as 0x81, 0xE1.
        uint16_t crc = tovix_sim::crc16(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
        out.push_back(static_cast<char>(crc & 0xff));
        out.push_back(static_cast<char>(crc >> 8));
    }
    return out;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Only the low 8 bits of each value are kept, so 0xff becomes byte 255 whether or not char is
    // signed.
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}
