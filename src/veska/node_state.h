// The node's private state.
#pragma once

#include "socket.h"
#include "veska/veska.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace veska {

struct Veska::State {
    std::atomic<data_handler_t> handler{nullptr};
    std::atomic<disc_handler_t> discnotify{nullptr};
    std::unique_ptr<std::thread> main_thread;
    std::unique_ptr<std::thread> bcast_thread;
    std::map<uint32_t, SuperConnection *> connections;
    std::mutex table_mutex;
    std::string nodename;
    mutable std::mutex nodename_mutex;
    sqlite3 *db = nullptr;

    // The server threads and their sockets, so that the destructor can wake
    // them from accept and receive-from.
    std::mutex server_mutex;
    std::condition_variable server_cv;
    std::atomic<bool> stopping{false};
    Socket *listen_socket = nullptr;
    Socket *bcast_socket = nullptr;
    bool main_running = false;
    bool bcast_running = false;
    bool main_ready = false;
    bool bcast_ready = false;

    // Receive threads that may still use the node.
    std::mutex threads_mutex;
    std::condition_variable threads_cv;
    unsigned receive_threads = 0;

    void receive_thread_started() {
        std::lock_guard<std::mutex> lock(threads_mutex);
        ++receive_threads;
    }
    // The thread's last touch of the node.
    void receive_thread_ended() {
        std::lock_guard<std::mutex> lock(threads_mutex);
        --receive_threads;
        threads_cv.notify_all();
    }
};

} // namespace veska
