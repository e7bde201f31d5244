/*
 * Relays TCP connections from one loopback address to another, both at node_port, one connection
 * at a time on a single serving thread. Each accepted client gets a fresh connection to the
 * target; pass copies server bytes back unchanged on a helper thread while copying client bytes
 * forward and recording each chunk under mutex_. In edited mode the first 48 bytes pass untouched,
 * after which the stream is cut into length-prefixed units handed to edit_. The destructor sets
 * stopping_ and shuts down the listener and the sockets in open_, so that blocked accept and recv
 * calls return and the thread can be joined.
 */
#include "support/link_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr uint16_t node_port = 49150;
constexpr size_t preamble_size = 48;

// The port is always node_port; an address inet_pton cannot parse leaves sin_addr zero.
sockaddr_in address_of(const std::string &address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(node_port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Loops because send may write less than asked; MSG_NOSIGNAL turns a closed peer into a failed
// send instead of SIGPIPE.
bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

LinkProxy::LinkProxy(const std::string &listen_address, const std::string &target_address, edit_t edit)
    : target_(target_address), edit_(std::move(edit)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address_of(listen_address);
    // On failure listener_ stays -1, listening() reports false, and no thread starts.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    listener_ = fd;
    thread_ = std::thread(&LinkProxy::serve, this);
}

LinkProxy::~LinkProxy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);
    }
    // Shutting down the listening socket makes the blocked accept4 in serve fail, which ends its
    // loop.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

LinkProxy::bytes LinkProxy::recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

void LinkProxy::serve() {
    for (;;) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address_of(target_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked under the same lock the destructor takes, so a connection accepted after
            // shutdown began is never relayed, and no pair can be opened that the destructor would
            // not shut down.
            if (stopping_) {
                close(client);
                close(server);
                return;
            }
            // Only one pair is open at a time, so open_ is replaced rather than appended to.
            open_ = {client, server};
        }
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) pass(client, server);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_.clear();
        }
        close(client);
        close(server);
    }
}

void LinkProxy::pass(int client, int server) {
    // Server to client unchanged, on a thread of its own.
    std::thread back([client, server] {
        uint8_t buffer[16384];
        for (;;) {
            ssize_t n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 || !write_all(client, buffer, static_cast<size_t>(n))) break;
        }
        // Shutting down both sockets also ends the forward loop's recv when the server closes
        // first.
        shutdown(client, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    });
    bytes pending; // edited mode: bytes not yet cut into a unit
    size_t preamble_left = preamble_size, index = 0;
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            recorded_.insert(recorded_.end(), buffer, buffer + n);
        }
        if (!edit_) {
            if (!write_all(server, buffer, static_cast<size_t>(n))) break;
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        bool ok = true;
        // Example: a first chunk of 60 bytes sends 48 as preamble and keeps 12 in pending for
        // cutting into units.
        if (preamble_left > 0) {
            const size_t take = std::min(preamble_left, pending.size());
            ok = write_all(server, pending.data(), take);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
            preamble_left -= take;
        }
        while (ok && preamble_left == 0 && pending.size() >= 2) {
            // The length is big-endian in the first two bytes and does not count them: bytes 0x00
            // 0x05 give a unit of 7 bytes.
            const size_t unit_size = 2 + (static_cast<size_t>(pending[0]) << 8 | pending[1]);
            if (pending.size() < unit_size) break;
            const bytes unit(pending.begin(), pending.begin() + static_cast<long>(unit_size));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(unit_size));
            for (const bytes &out : edit_(index++, unit))
                ok = ok && write_all(server, out.data(), out.size());
        }
        if (!ok) break;
    }
    shutdown(server, SHUT_RDWR);
    shutdown(client, SHUT_RDWR);
    // Joined after both shutdowns, which make the back thread's recv return.
    back.join();
}

bool send_and_wait_for_close(const std::string &address, const std::vector<uint8_t> &data, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of(address);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              write_all(fd, data.data(), data.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t sink[4096];
        if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    close(fd);
    return ok;
}
