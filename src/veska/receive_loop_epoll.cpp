// The receive loop on Linux: epoll, and an eventfd to wake it.
#include "log_helper.h"
#include "receive_loop.h"

#include "socket.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace veska {

namespace {

// A link that keeps sending gives way to the others after this many frames.
constexpr int frames_per_turn = 16;
constexpr int events_per_wait = 64;

} // namespace

receive_loop::~receive_loop() {
    stopping_ = true;
    if (wake_fd_ >= 0) wake();
    if (thread_.joinable()) thread_.join();
    links_.clear();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void receive_loop::start_locked() {
    if (thread_.joinable()) return;
    if (epoll_fd_ < 0) {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) throw SocketError("epoll_create1", errno);
    }
    if (wake_fd_ < 0) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) throw SocketError("eventfd", errno);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_fd_;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
            const int error = errno;
            ::close(wake_fd_);
            wake_fd_ = -1;
            throw SocketError("epoll_ctl", error);
        }
    }
    thread_ = std::thread(&receive_loop::run, this);
}

void receive_loop::watch(std::unique_ptr<Connection> link) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked();
    const int fd = link->sock->fd();
    std::unique_ptr<watched> &entry = links_[fd];
    entry.reset(new watched{std::move(link), partial_frame()});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        links_.erase(fd);
        throw SocketError("epoll_ctl", error);
    }
    // The initial exchange may have read the first frames ahead already.
    fresh_.push_back(fd);
    wake();
}

void receive_loop::wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    ssize_t written = ::write(wake_fd_, &one, sizeof one);
    (void)written;
}

receive_loop::served receive_loop::serve(watched &w) {
    for (int i = 0; i < frames_per_turn; ++i) {
        try {
            message_t packet;
            if (!w.link->poll_packet(w.frame, packet)) return served::drained;
            w.link->handle_packet(std::move(packet));
        } catch (...) {
            // Every failure, the peer's close included, ends the link.
            return served::ended;
        }
    }
    return w.link->has_bytes_ahead() ? served::more_ahead : served::drained;
}

void receive_loop::end(int fd) {
    std::unique_ptr<watched> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = links_.find(fd);
        if (it == links_.end()) return;
        // Before the socket can close and its number be used again.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ended = std::move(it->second);
        links_.erase(it);
    }
    on_end_(std::move(ended->link));
}

void receive_loop::run() {
    std::vector<int> again; // links that got no turn to finish what was read ahead
    epoll_event events[events_per_wait];
    while (!stopping_) {
        const int n = epoll_wait(epoll_fd_, events, events_per_wait, again.empty() ? -1 : 0);
        if (n < 0 && errno != EINTR) {
            log_error(std::string("receive loop: epoll_wait failed, ending its links: ") +
                      SocketError("epoll_wait", errno).what());
            std::vector<int> all;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto &entry : links_)
                    all.push_back(entry.first);
            }
            for (int fd : all)
                end(fd);
            return;
        }
        std::vector<int> ready;
        ready.swap(again);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd != wake_fd_) {
                ready.push_back(events[i].data.fd);
                continue;
            }
            uint64_t count;
            ssize_t drained = ::read(wake_fd_, &count, sizeof count);
            (void)drained;
            std::lock_guard<std::mutex> lock(mutex_);
            ready.insert(ready.end(), fresh_.begin(), fresh_.end());
            fresh_.clear();
        }
        if (stopping_) return;
        for (int fd : ready) {
            watched *w;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = links_.find(fd);
                if (it == links_.end()) continue;
                w = it->second.get();
            }
            switch (serve(*w)) {
            case served::drained:
                break;
            case served::more_ahead:
                again.push_back(fd);
                break;
            case served::ended:
                end(fd);
                break;
            }
        }
    }
}

} // namespace veska
