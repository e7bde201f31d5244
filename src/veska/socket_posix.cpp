// BSD sockets (Linux).
#include "socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace veska {

namespace {

std::string error_text(const std::string &operation, int error) {
    char buffer[128];
    // GNU strerror_r returns the text, which need not be in buffer.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return "Socket: " + operation + " operation failed with error " + std::to_string(error) + " (" + text +
           ")";
}

[[noreturn]] void fail(const std::string &operation, int error = errno) {
    throw SocketError(operation, error);
}

// Remaining milliseconds until deadline for poll (at least 0).
int remaining_ms(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are subtracted separately and may differ in sign; for a deadline of
    // 5.2 s and a current time of 4.9 s this gives 1*1000 + (-700) = 300 ms. A passed deadline
    // gives 0, which makes poll return at once.
    long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Opening /dev/null costs one descriptor and nothing else, which is all the reserve needs. The
// result is -1 when no descriptor is free.
int reserve_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

timespec deadline_after(unsigned ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    // Only one carry can be needed, because ms % 1000 adds under a second to a value under a
    // second. For example, 1500 ms from 0.7 s past a second gives 1 s more and 1.2e9 ns, which
    // becomes 2 s more and 0.2e9 ns.
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// One name resolution, shared by the caller and the thread that runs it, so
// that whichever is last frees it.
struct resolution {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    std::string reason;
    in_addr address{};
};

void run_resolution(const std::string &host, resolution &r) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // With AF_INET in hints, every result's ai_addr is a sockaddr_in, so the cast below holds.
    // Only the first result is used.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (rc == 0 && found != nullptr) {
        r.address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    } else {
        // A zero return with no result is reported as an unknown name, so that rc is nonzero on
        // each failure. EAI_SYSTEM takes its text from errno instead of gai_strerror.
        r.rc = rc != 0 ? rc : EAI_NONAME;
        r.reason = r.rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(r.rc);
    }
    if (found != nullptr) freeaddrinfo(found);
    // done is set and notified under the mutex, so a waiter cannot miss it between checking done
    // and starting to wait.
    r.done = true;
    r.done_cv.notify_all();
}

// Resolves host to an IPv4 address within timeout_ms (0: as long as the
// resolver takes). The system's resolver cannot be interrupted, so a bounded
// one runs on a thread of its own, which is left to finish alone when the
// time runs out.
in_addr resolve_ipv4(const std::string &host, unsigned timeout_ms) {
    auto r = std::make_shared<resolution>();
    if (timeout_ms == 0) {
        run_resolution(host, *r);
    } else {
        try {
            // The thread captures its own copy of host and r, so neither depends on this frame
            // surviving a timeout.
            std::thread([host, r] { run_resolution(host, *r); }).detach();
        } catch (const std::system_error &e) {
            throw SocketError("getaddrinfo", e.code().value(), "no thread to resolve " + host);
        }
        std::unique_lock<std::mutex> lock(r->mutex);
        // The predicate covers a resolution that finished before the wait began, and it also
        // covers spurious wakeups. On timeout the thread runs on, and the last shared_ptr copy
        // frees r.
        if (!r->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&r] { return r->done; }))
            throw SocketError("getaddrinfo", ETIMEDOUT,
                              "no answer resolving " + host + " within " + std::to_string(timeout_ms) +
                                  " ms");
    }
    if (r->rc != 0) throw SocketError("getaddrinfo", r->rc, r->reason);
    return r->address;
}

} // namespace

SocketError::SocketError(const std::string &operation, int error)
    : CryptoPP::OS_Error(IO_ERROR, error_text(operation, error), operation, error) {}

SocketError::SocketError(const std::string &operation, int error, const std::string &reason)
    : CryptoPP::OS_Error(IO_ERROR, "Socket: " + operation + " operation failed: " + reason, operation,
                         error) {}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

void Socket::create(int type) {
    if (fd_ >= 0) close();
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
}

bool Socket::connect(const std::string &host, unsigned port, unsigned timeout_ms) {
    const timespec deadline = deadline_after(timeout_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Dotted addresses are used as they are, with no resolver call or thread.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        address.sin_addr = resolve_ipv4(host, timeout_ms);
        // The connect has what the resolution left of the time.
        if (timeout_ms != 0) timeout_ms = static_cast<unsigned>(std::max(remaining_ms(deadline), 1));
    }
    if (timeout_ms == 0) {
        int rc;
        do {
            rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) fail("connect");
        return true;
    }

    // Bounded: connect without blocking, then wait for the outcome.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    int rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    // An interrupted non-blocking connect goes on in the background like EINPROGRESS, so both
    // cases wait for writability.
    if (error == EINPROGRESS || error == EINTR) {
        timespec deadline = deadline_after(timeout_ms);
        pollfd p{fd_, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, remaining_ms(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) fail("poll");
        // On timeout the original flags are restored and false is returned. The attempt may still
        // be pending on the socket.
        if (ready == 0) {
            fcntl(fd_, F_SETFL, flags);
            return false;
        }
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the background connect: 0 on success, or the errno it
        // failed with.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    // Blocking mode is restored before any failure is thrown, so later calls see the socket as it
    // was.
    fcntl(fd_, F_SETFL, flags);
    if (error != 0) fail("connect", error);
    return true;
}

void Socket::bind(unsigned port, const char *address_text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Address text that does not parse fails as EINVAL instead of binding to every address.
    if (address_text != nullptr && inet_pton(AF_INET, address_text, &address.sin_addr) != 1)
        fail("bind", EINVAL);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) fail("bind");
}

void Socket::listen(int backlog) {
    if (::listen(fd_, backlog) != 0) fail("listen");
}

void Socket::accept(Socket &target) {
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) fail("accept");
    // Any descriptor target held is closed before it takes the new one.
    target.close();
    target.fd_ = fd;
}

size_t Socket::send(const void *data, size_t size, int flags) {
    ssize_t n;
    do {
        n = ::send(fd_, data, size, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("send");
    return static_cast<size_t>(n);
}

void Socket::send_all(const void *data, size_t size, unsigned stall_ms) {
    send_part part{data, size};
    send_all(&part, 1, stall_ms);
}

void Socket::send_all(const send_part *parts, size_t count, unsigned stall_ms) {
    iovec pieces[8];
    // The pieces are copied into a fixed array of eight iovecs; more than eight fails as EINVAL.
    if (count > 8) fail("send", EINVAL);
    size_t left = 0;
    for (size_t i = 0; i < count; ++i) {
        pieces[i].iov_base = const_cast<void *>(parts[i].data);
        pieces[i].iov_len = parts[i].size;
        left += parts[i].size;
    }
    iovec *next = pieces;
    msghdr message{};
    while (left > 0) {
        // This skips pieces that are empty from the start or fully sent. While left > 0, some
        // later piece is non-empty, so the loop stops inside the array.
        while (next->iov_len == 0)
            ++next;
        message.msg_iov = next;
        message.msg_iovlen = count - static_cast<size_t>(next - pieces);
        // With stall_ms the send never blocks, so a full buffer returns EAGAIN and the poll below
        // enforces the stall limit. Without it, sendmsg blocks by itself.
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (stall_ms != 0 ? MSG_DONTWAIT : 0));
        if (n >= 0) {
            left -= static_cast<size_t>(n);
            // Skip what went out; a piece may have gone in part.
            for (size_t sent = static_cast<size_t>(n); sent > 0;) {
                size_t step = std::min(sent, next->iov_len);
                next->iov_base = static_cast<char *>(next->iov_base) + step;
                next->iov_len -= step;
                sent -= step;
                // next moves only while bytes remain to skip. A piece emptied exactly is stepped
                // over by the skip loop on the next round.
                if (next->iov_len == 0 && sent > 0) ++next;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail("send");
        // Full: wait for room, but not longer than stall_ms without progress.
        pollfd w{fd_, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&w, 1, stall_ms != 0 ? static_cast<int>(stall_ms) : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) fail("poll");
        // The limit restarts after each write that makes progress, so it bounds a stall, not the
        // whole send.
        if (ready == 0) fail("send", ETIMEDOUT);
    }
}

size_t Socket::receive(void *data, size_t size, int flags) {
    ssize_t n;
    do {
        n = ::recv(fd_, data, size, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("receive");
    return static_cast<size_t>(n);
}

bool Socket::send_available(const void *data, size_t size, size_t &sent) {
    ssize_t n;
    do {
        n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full buffer is reported as false, not as an error. Every other failure throws.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) fail("send");
    sent = static_cast<size_t>(n);
    return true;
}

bool Socket::receive_available(void *data, size_t size, size_t &got) {
    ssize_t n;
    do {
        n = ::recv(fd_, data, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // false means nothing is waiting. A true result with got 0 is the peer's end of stream.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) fail("receive");
    got = static_cast<size_t>(n);
    return true;
}

size_t Socket::receive_from(void *data, size_t size, sockaddr_storage &from) {
    socklen_t length = sizeof from;
    ssize_t n;
    do {
        // length is in and out: it starts as the size of from, and recvfrom sets it to the
        // sender's address size.
        n = ::recvfrom(fd_, data, size, 0, reinterpret_cast<sockaddr *>(&from), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("receive");
    return static_cast<size_t>(n);
}

bool Socket::wait_readable(unsigned timeout_ms) {
    timespec deadline = deadline_after(timeout_ms);
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) fail("poll");
    return ready > 0;
}

void Socket::shut_down(int how) {
    if (::shutdown(fd_, how) != 0) fail("shutdown");
}

void Socket::peer_name(sockaddr_storage &address) const {
    socklen_t length = sizeof address;
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) fail("getpeername");
}

std::string Socket::peer_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // An unconnected or closed socket gives an empty string instead of throwing, which suits
    // logging and reports.
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) return std::string();
    return ipv4_text(address);
}

void Socket::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    // fd_ is cleared before close, so an error thrown here never leaves the object holding a
    // descriptor number the system may reuse. On Linux the descriptor is released even when close
    // reports EINTR, which is therefore not an error.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("close");
}

bool Socket::set_option(int level, int name, int value) {
    return setsockopt(fd_, level, name, &value, sizeof value) == 0;
}

void Socket::set_receive_timeout(unsigned ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    // For example, 2500 ms becomes 2 s and 500000 µs. A value of 0 in both fields removes the
    // limit.
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fail("setsockopt");
}

bool set_socket_broadcast(Socket &socket) { return socket.set_option(SOL_SOCKET, SO_BROADCAST, 1); }

bool set_socket_reuseaddr(Socket &socket) { return socket.set_option(SOL_SOCKET, SO_REUSEADDR, 1); }

bool set_socket_keepalive_nodelay(Socket &socket) {
    bool keepalive = socket.set_option(SOL_SOCKET, SO_KEEPALIVE, 1);
    // Both options are attempted even when the first fails. The result is true only if both
    // succeed.
    bool nodelay = socket.set_option(IPPROTO_TCP, TCP_NODELAY, 1);
    return keepalive && nodelay;
}

// corked converts to 1 or 0 for setsockopt. Clearing the option sends any held data.
bool set_socket_cork(Socket &socket, bool corked) { return socket.set_option(IPPROTO_TCP, TCP_CORK, corked); }

std::string ipv4_text(const sockaddr_storage &address) {
    if (address.ss_family != AF_INET) return std::string();
    char text[INET_ADDRSTRLEN];
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::string();
    return text;
}

bool is_local_ipv4(const std::string &address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
    const uint32_t host_order = ntohl(wanted.s_addr);
    if ((host_order >> 24) == 127 || host_order == INADDR_ANY) return true;
    ifaddrs *interfaces = nullptr;
    // When the interfaces cannot be listed, the address is treated as not local.
    if (getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (ifaddrs *i = interfaces; i != nullptr && !found; i = i->ifa_next)
        found = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
    freeifaddrs(interfaces);
    return found;
}

bool accept_error_is_transient(int error) {
    switch (error) {
    case EBADF:
    case EFAULT:
    // These codes mean the listener itself is unusable. Every other code is taken as passing.
    case EINVAL: // not listening, or shut down
    case ENOTSOCK:
    case EOPNOTSUPP:
        return false;
    default:
        return true;
    }
}

spare_descriptor::spare_descriptor() : fd_(reserve_descriptor()) {}

spare_descriptor::~spare_descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool spare_descriptor::shed_one(Socket &listener, std::string &peer) {
    // A reserve lost on an earlier call, because /dev/null could not be reopened, is retried
    // first.
    if (fd_ < 0) fd_ = reserve_descriptor();
    if (fd_ < 0) return false;
    ::close(fd_);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The accepted connection is closed at once. Its slot becomes free for the reserve again.
    if (fd >= 0) ::close(fd);
    // If reopening fails here, fd_ stays -1 and the next call tries again at its start.
    fd_ = reserve_descriptor();
    peer = fd >= 0 ? ipv4_text(address) : std::string();
    return fd >= 0;
}

} // namespace veska
