/*
 * Serves a simulated Device on a background thread, over a pseudo-terminal or a UDP socket. Each
 * subclass sets up its descriptor and then calls start; run polls that descriptor together with a
 * wake pipe and calls the subclass's serve_once whenever the descriptor is readable. serve_once
 * reads the bytes, Server::feed passes them to the device under the mutex and turns the reply into
 * timed pieces, and send_pieces writes those out. stop writes to the wake pipe and joins the
 * thread, and the destructors call it before closing their descriptors, so the thread never uses a
 * closed one.
 */
#include "sim_servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace tovix_sim {

namespace {

[[noreturn]] void fail(const char *what) {
    // errno is read as the exception is built, straight after the failing call.
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

} // namespace

Server::Server(Device device) : device_(std::move(device)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
}

Server::~Server() {
    stop();
    close(wake_[0]);
    close(wake_[1]);
}

void Server::start(int fd) { thread_ = std::thread(&Server::run, this, fd); }

void Server::stop() {
    // Returns at once when the thread was never started or has already been joined, so the
    // subclass and base destructors may both call it.
    if (!thread_.joinable()) return;
    char byte = 0;
    // The byte is never read, so once the server is stopped, every later poll on the wake pipe, in
    // run or in pause, returns at once.
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void Server::set_answer_shaper(AnswerShaper shaper) {
    std::lock_guard<std::mutex> lock(mutex_);
    shaper_ = std::move(shaper);
}

std::vector<Piece> Server::feed(const uint8_t *data, size_t size) {
    std::string out;
    AnswerShaper shaper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = device_.feed(data, size);
        // The shaper is copied under the lock and called outside it, so set_answer_shaper may
        // replace it while a reply is being shaped.
        shaper = shaper_;
    }
    if (out.empty()) return {};
    if (answer_delay_ms_ > 0) pause(answer_delay_ms_);
    // Without a shaper, the whole reply is one piece sent with no extra wait.
    return shaper ? shaper(out) : std::vector<Piece>{{0, out}};
}

void Server::pause(unsigned milliseconds) {
    // Ends early when the server stops, so stopping never waits for it.
    struct pollfd wake = {wake_[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out again on each turn, so a poll cut short by a signal resumes
        // with what remains.
        if (left.count() <= 0 || poll(&wake, 1, static_cast<int>(left.count())) > 0) break;
    }
}

bool Server::send_pieces(const std::vector<Piece> &pieces,
                         const std::function<bool(const std::string &)> &send) {
    for (const Piece &piece : pieces) {
        if (piece.after_ms > 0) pause(piece.after_ms);
        if (!piece.bytes.empty() && !send(piece.bytes)) return false;
    }
    // A reply counts as one answer however many pieces it was split into; a failed send leaves it
    // uncounted.
    if (!pieces.empty()) ++answers_sent_;
    return true;
}

void Server::run(int fd) {
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so stop wins even when data is waiting.
        if (p[1].revents != 0) return;
        if (p[0].revents != 0 && !serve_once(fd)) return;
    }
}

PtyServer::PtyServer(Device device) : Server(std::move(device)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    path_ = name;
    // Raw from the start: nothing echoes back before a client sets the line up.
    struct termios tio;
    if (tcgetattr(master_, &tio) != 0) fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(master_, TCSANOW, &tio) != 0) fail("tcsetattr");
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open slave");
    start(master_);
}

PtyServer::~PtyServer() {
    stop();
    close(slave_);
    close(master_);
}

bool PtyServer::serve_once(int fd) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read that returns 0 gives an empty reply and serving goes on; any error other than EINTR
    // or EAGAIN ends the thread.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    return send_pieces(feed(buffer, static_cast<size_t>(n)), [fd](const std::string &out) {
        // Keeps writing after partial writes until the whole piece is out.
        for (size_t done = 0; done < out.size();) {
            ssize_t w = write(fd, out.data() + done, out.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    });
}

UdpServer::UdpServer(uint16_t port, Device device, const std::string &host)
    : Server(std::move(device)), host_(host) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not a dotted IPv4 address: " + host);
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) fail("socket");
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(socket_);
        fail("bind");
    }
    socklen_t length = sizeof address;
    // With port 0 the system picks a port, and getsockname reads back the one that was bound.
    getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    start(socket_);
}

UdpServer::~UdpServer() {
    stop();
    close(socket_);
}

bool UdpServer::serve_once(int fd) {
    uint8_t buffer[65536];
    struct sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    // Replies go to the datagram's sender, and the result of sendto is not checked, so a failed
    // send never ends the thread.
    send_pieces(feed(buffer, static_cast<size_t>(n)), [&](const std::string &out) {
        sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
        return true;
    });
    return true;
}

} // namespace tovix_sim
