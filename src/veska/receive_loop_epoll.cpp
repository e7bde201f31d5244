// The receive loop on Linux: epoll, and an eventfd to wake it.
#include "receive_loop.h"

#include "log_helper.h"
#include "socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace veska {

namespace {

// What one link gets in a turn before the others are served: a link that
// keeps sending, or sends one large frame, holds up the rest for at most
// the time these take to read (a large frame is read over several turns).
constexpr int frames_per_turn = 16;
constexpr size_t bytes_per_turn = 64 * 1024;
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
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) throw SocketError("epoll_create1", errno);
        epoll_fd_ = fd;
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

void receive_loop::watch(std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked();
    const int fd = connection->link->sock->fd();
    connection->answers_without_waiting = true;
    std::unique_ptr<watched> &entry = links_[fd];
    entry.reset(new watched{std::move(connection), partial_frame(), clock::now(), std::string()});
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

void receive_loop::set_frame_time_limit(unsigned ms) {
    frame_time_limit_ms_ = ms;
    limits_changed_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_ >= 0) wake();
}

void receive_loop::set_idle_limit(unsigned ms) {
    idle_limit_ms_ = ms;
    limits_changed_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_ >= 0) wake();
}

void receive_loop::wait_for_room(int fd, bool wanted) {
    epoll_event event{};
    event.events = EPOLLIN | (wanted ? EPOLLOUT : 0u);
    event.data.fd = fd;
    // Fails only for a link the loop no longer (or not yet) serves, whose
    // queue then no longer matters (or is written when it is first served).
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
}

void receive_loop::wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    ssize_t written = ::write(wake_fd_, &one, sizeof one);
    (void)written;
}

receive_loop::served receive_loop::serve(watched &w) {
    size_t budget = bytes_per_turn;
    served result = served::drained;
    try {
        for (int i = 0;; ++i) {
            if (i == frames_per_turn) {
                if (w.connection->has_bytes_ahead()) result = served::more_ahead;
                break;
            }
            message_t packet;
            if (!w.connection->poll_packet(w.frame, packet, budget)) {
                // Spent: what is left on the socket or read ahead waits for the next turn.
                if (budget == 0) result = served::more_ahead;
                break;
            }
            w.connection->handle_packet(std::move(packet));
        }
    } catch (const std::exception &e) {
        // Every failure, the peer's close included, ends the link.
        w.why_ended = e.what();
        result = served::ended;
    } catch (...) {
        result = served::ended;
    }
    if (budget < bytes_per_turn) w.heard = clock::now();
    return result;
}

bool receive_loop::write_queued(watched &w) {
    try {
        w.connection->flush_queue();
        return true;
    } catch (const std::exception &e) {
        w.why_ended = e.what();
        return false;
    }
}

receive_loop::clock::time_point receive_loop::due(const watched &w) const {
    clock::time_point at = clock::time_point::max();
    if (w.frame.begun()) at = w.frame.started + std::chrono::milliseconds(frame_time_limit_ms_.load());
    const unsigned idle = idle_limit_ms_;
    if (idle != 0 && !w.connection->link->inits_connect)
        at = std::min(at, w.heard + std::chrono::milliseconds(idle));
    return at;
}

void receive_loop::check_limits(clock::time_point now) {
    std::vector<std::pair<int, std::string>> expired;
    next_check_ = clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &entry : links_) {
            const watched &w = *entry.second;
            const clock::time_point at = due(w);
            if (at > now) {
                next_check_ = std::min(next_check_, at);
            } else if (w.frame.begun()) {
                expired.emplace_back(entry.first, "frame not complete within " +
                                                      std::to_string(frame_time_limit_ms_.load()) + " ms");
            } else {
                expired.emplace_back(entry.first,
                                     "nothing received for " + std::to_string(idle_limit_ms_.load()) + " ms");
            }
        }
    }
    for (const auto &e : expired)
        end(e.first, e.second);
}

int receive_loop::wait_ms() const {
    if (next_check_ == clock::time_point::max()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_check_ - clock::now()).count();
    if (left <= 0) return 0;
    // Rounded up, so that the limit has passed when the wait ends.
    return left >= INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

receive_loop::watched *receive_loop::find(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(fd);
    return it == links_.end() ? nullptr : it->second.get();
}

void receive_loop::end(int fd, const std::string &why) {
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
    if (!why.empty()) log_debug("link ", ended->connection->link->conn_id, " ends: ", why);
    on_end_(std::move(ended->connection));
}

void receive_loop::run() {
    thread_id_ = std::this_thread::get_id();
    std::vector<int> again; // links that got no turn to finish what was read ahead
    epoll_event events[events_per_wait];
    while (!stopping_) {
        const int n = epoll_wait(epoll_fd_, events, events_per_wait, again.empty() ? wait_ms() : 0);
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
                end(fd, std::string());
            return;
        }
        std::vector<int> ready, writable;
        ready.swap(again);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd != wake_fd_) {
                if (events[i].events & EPOLLOUT) writable.push_back(fd);
                if (events[i].events & ~static_cast<uint32_t>(EPOLLOUT)) ready.push_back(fd);
                continue;
            }
            uint64_t count;
            ssize_t drained = ::read(wake_fd_, &count, sizeof count);
            (void)drained;
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fresh : fresh_) {
                ready.push_back(fresh);
                // Answers posted before the loop served it wait for room too.
                writable.push_back(fresh);
            }
            fresh_.clear();
        }
        if (stopping_) return;
        for (int fd : writable) {
            watched *w = find(fd);
            if (w != nullptr && !write_queued(*w)) end(fd, w->why_ended);
        }
        // Once per turn, though the socket and the list of links ahead may both name it.
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
        for (int fd : ready) {
            watched *w = find(fd);
            if (w == nullptr) continue;
            switch (serve(*w)) {
            case served::drained:
                break;
            case served::more_ahead:
                again.push_back(fd);
                break;
            case served::ended:
                end(fd, w->why_ended);
                continue;
            }
            next_check_ = std::min(next_check_, due(*w));
        }
        const clock::time_point now = clock::now();
        if (limits_changed_.exchange(false) || now >= next_check_) check_limits(now);
    }
}

} // namespace veska
