// One thread that receives for a node's links: it waits on all their
// sockets at once (epoll) and reads each frame as its bytes arrive, so an
// idle link costs no thread, a link starts none, and a reply is read by a
// thread that is already awake. No peer holds it up: each link gets a
// budget of bytes and frames per turn, answers are queued rather than
// waited for, and a frame that stops halfway or a link that stays silent
// past its limit is ended.
#pragma once

#include "connection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veska {

class receive_loop {
  public:
    // Called on the loop's thread with a link whose peer closed it, sent
    // what ends it or overstayed a limit.
    using end_t = void (*)(std::unique_ptr<Connection> connection);
    explicit receive_loop(end_t on_end) : on_end_(on_end) {}
    // Joins the thread; never call it from a handler of a link it serves.
    ~receive_loop();
    receive_loop(const receive_loop &) = delete;
    receive_loop &operator=(const receive_loop &) = delete;

    // Receives for link from now on, starting the thread on first use.
    // Throws SocketError when the loop cannot be set up (link is then dropped).
    void watch(std::unique_ptr<Connection> connection);

    // How long a frame that has begun may take to arrive whole.
    void set_frame_time_limit(unsigned ms);
    // How long a link it accepted may stay silent (0: no limit).
    void set_idle_limit(unsigned ms);

    // Whether the loop writes the send queue of the link on socket fd once
    // the socket has room. Called under that link's send_mutex.
    void wait_for_room(int fd, bool wanted);
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  private:
    using clock = exchange_clock;
    struct watched {
        std::unique_ptr<Connection> connection;
        partial_frame frame;
        clock::time_point heard; // when its last byte arrived
        std::string why_ended;
    };
    enum class served { drained, more_ahead, ended };

    void start_locked();
    void run();
    served serve(watched &w);
    // Writes what the link's socket takes of its send queue; false when that failed.
    bool write_queued(watched &w);
    // When w next overstays a limit (time_point::max(): never).
    clock::time_point due(const watched &w) const;
    // Ends the links past a limit and finds the next time to look.
    void check_limits(clock::time_point now);
    int wait_ms() const;
    watched *find(int fd);
    void end(int fd, const std::string &why);
    void wake();

    end_t on_end_;
    std::mutex mutex_;                              // guards links_, fresh_ and the set-up
    std::map<int, std::unique_ptr<watched>> links_; // by socket; only the loop's thread removes
    std::vector<int> fresh_; // new links, served once before their socket says anything
    std::atomic<int> epoll_fd_{-1};
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> frame_time_limit_ms_{default_frame_time_limit_ms};
    std::atomic<unsigned> idle_limit_ms_{0};
    std::atomic<bool> limits_changed_{false};
    clock::time_point next_check_ = clock::time_point::max(); // the loop's thread only
    std::atomic<std::thread::id> thread_id_{};
    std::thread thread_;
};

} // namespace veska
