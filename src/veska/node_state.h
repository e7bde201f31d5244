// The node's private state.
#pragma once

#include "counted_reports.h"
#include "link_admission.h"
#include "log_helper.h"
#include "node_internal.h"
#include "receive_loop.h"
#include "socket.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

struct sqlite3_stmt;

namespace veska {

// A handler that may be replaced while another thread calls it: a caller
// keeps the one it took alive until its call returns.
template <typename Handler> class handler_slot {
  public:
    void set(Handler fn) {
        std::shared_ptr<const Handler> taken;
        if (fn) taken = std::make_shared<const Handler>(std::move(fn));
        std::atomic_store(&fn_, std::move(taken));
    }
    // Null when none is installed.
    std::shared_ptr<const Handler> get() const { return std::atomic_load(&fn_); }

  private:
    std::shared_ptr<const Handler> fn_;
};

struct Veska::State {
    handler_slot<data_handler_t> handler;
    handler_slot<disc_handler_t> discnotify;
    handler_slot<report_handler_t> on_report;
    handler_slot<accepted_handler_t> on_accepted;
    handler_slot<admin_handler_t> on_admin;
    std::atomic<uint32_t> frame_limit{default_frame_limit};
    std::atomic<link_choice> links{link_choice::any};
    std::map<uint32_t, SuperConnection *> connections;
    // Guards the table only: never held across a handshake or a send.
    // Sends only look up, and share it.
    std::shared_mutex table_mutex;
    // Draws the ids of the links this node opens; guarded by table_mutex.
    // The node's own, so that the application's rand() stays untouched.
    std::mt19937 link_ids;
    std::string nodename;
    std::string listen_address;
    mutable std::mutex nodename_mutex; // guards the two strings
    sqlite3 *db = nullptr;
    // Serialises every use of db, so that one thread's statements never
    // join another's transaction. Recursive: a list filter may look keys up.
    std::recursive_mutex db_mutex;
    // Every handshake looks a key up: these stay prepared (guarded by
    // db_mutex) and are finalized before db closes.
    sqlite3_stmt *master_statement = nullptr;
    sqlite3_stmt *key_statement = nullptr;

    // The server threads and their sockets, so that the destructor can wake
    // them from accept and receive-from.
    std::mutex server_mutex;
    std::condition_variable server_cv;
    std::atomic<bool> stopping{false};
    struct server_thread {
        std::unique_ptr<std::thread> thread;
        Socket *socket = nullptr; // while it serves
        bool running = false;
        bool ready = false;  // serving, or given up
        std::string failure; // why it gave up
    };
    server_thread main_thread, bcast_thread;

    // Server-side handshakes run on threads of their own, within the limits
    // of settings and admission. Guarded by server_mutex; their sockets are
    // known so that stopping the node can end them.
    node_settings settings;
    link_admission admission;
    uint64_t handshakes_failed = 0;
    std::set<Socket *> handshake_sockets;

    // Makes a server thread's socket known, so that stopping the node can
    // wake it; false when the node is stopping already.
    bool publish_socket(server_thread &t, Socket *socket) {
        std::lock_guard<std::mutex> lock(server_mutex);
        if (stopping) return false;
        t.socket = socket;
        t.ready = true;
        server_cv.notify_all();
        return true;
    }
    void end_server_thread(server_thread &t, const std::string &failure = std::string()) {
        std::lock_guard<std::mutex> lock(server_mutex);
        if (t.socket == nullptr && !stopping) t.failure = failure;
        t.socket = nullptr;
        t.ready = true;
        t.running = false;
        server_cv.notify_all();
    }
    // The start-up both server threads share: sets their socket up with
    // open, which returns a failure it reported itself or throws (reported
    // here). On failure, or when the node is stopping, the thread's turn
    // ends, naming the failure with protocol, and false returns.
    bool open_server_socket(server_thread &t, Socket &socket, const char *protocol,
                            const std::function<std::string()> &open);
    // Runs a server thread's loop until it throws, which stopping the node
    // makes it do (any other failure is reported), then ends the thread's turn.
    void serve_until_failure(server_thread &t, const std::function<void()> &loop);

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

    // Counted reports, written to the log and the report handler. The loop
    // below, which may count, stops before it.
    counted_reports reports{[this](const std::string &line) {
        log_line(log_level::warning, line);
        if (auto report = on_report.get()) (*report)(line);
    }};

    // Receives for every link of the node; counted as receive threads.
    // Last, so that it stops before the members its thread uses go.
    receive_loop loop{&Veska::end_receiving};
};

} // namespace veska
