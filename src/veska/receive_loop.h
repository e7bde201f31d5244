// One thread that receives for every link a node opened: it waits on all
// their sockets at once (epoll) and reads each frame as its bytes arrive, so
// an idle link costs no thread, opening one starts none, and a reply is read
// by a thread that is already awake.
#pragma once

#include "connection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veska {

class receive_loop {
  public:
    // Called on the loop's thread with a link whose peer closed it or sent
    // what ends it.
    using end_t = void (*)(std::unique_ptr<Connection> link);
    explicit receive_loop(end_t on_end) : on_end_(on_end) {}
    // Joins the thread; never call it from a handler of a link it serves.
    ~receive_loop();
    receive_loop(const receive_loop &) = delete;
    receive_loop &operator=(const receive_loop &) = delete;

    // Receives for link from now on, starting the thread on first use.
    // Throws SocketError when the loop cannot be set up (link is then dropped).
    void watch(std::unique_ptr<Connection> link);

  private:
    struct watched {
        std::unique_ptr<Connection> link;
        partial_frame frame;
    };
    enum class served { drained, more_ahead, ended };

    void start_locked();
    void run();
    served serve(watched &w);
    void end(int fd);
    void wake();

    end_t on_end_;
    std::mutex mutex_;                              // guards links_, fresh_ and the set-up
    std::map<int, std::unique_ptr<watched>> links_; // by socket; only the loop's thread removes
    std::vector<int> fresh_; // new links, served once before their socket says anything
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace veska
