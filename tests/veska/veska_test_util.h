// Shared pieces of the secure link tests: log capture, loopback socket
// pairs, hand-made frames, handler recorders and a scripted peer that speaks
// the protocol step by step.
#pragma once

#include "connection.h"
#include "socket.h"
#include "support/log_capture.h"
#include "veska/veska.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veska_test {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string &hex);
bytes text_bytes(const std::string &text);

// Connection ids for hand-made connections, far from the node's ids.
uint32_t next_test_id();

// Keeps the log lines written while it lives.
using ::LogCapture;

// Two connected TCP sockets on loopback (an ephemeral port).
struct SocketPair {
    SocketPair();
    std::unique_ptr<veska::Socket> a;
    std::unique_ptr<veska::Socket> b;
};

// A connection over sock (owned) with both keys and both IVs preset, as
// after an initial exchange.
std::unique_ptr<veska::Connection> keyed_connection(veska::Socket *sock, const veska::aes_key_t &key,
                                                    const bytes &iv, bool inits_connect = true);

// AES-128-GCM with a 16-byte IV: ciphertext followed by the 16-byte tag.
bytes seal(const veska::aes_key_t &key, const bytes &iv, const bytes &plain);
// A frame sealed by hand from the 8 header bytes given, starting from iv;
// its last 16 bytes are the IV of the frame after it.
bytes sealed_frame(const veska::aes_key_t &key, const bytes &iv, const bytes &header, const bytes &payload);

// Polls pred every few milliseconds for up to ms.
bool eventually(const std::function<bool()> &pred, int ms = 5000);

double seconds_since(std::chrono::steady_clock::time_point start);

// What a node's handlers saw. Handlers are plain functions, so each role of
// a test has one process-wide recorder.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, bytes>> data;
    std::vector<uint32_t> disconnects;
    static constexpr uint32_t no_id = 0xFFFFFFFFu;
    // Set to make the disconnect handler of one id block on a receive thread.
    std::atomic<uint32_t> block_id{no_id};
    std::atomic<bool> released{false};
    std::thread::id test_thread;

    void reset();
    size_t disconnects_of(uint32_t id);
    bool wait_data(size_t count, int ms = 5000);
    bool wait_disconnects(uint32_t id, size_t count, int ms = 5000);
};

Events &server_events();
Events &client_events();
void on_server_data(uint32_t id, bytes data);
void on_server_disc(uint32_t id);
void on_client_data(uint32_t id, bytes data);
void on_client_disc(uint32_t id);

// The report lines of a node (make_server installs the recorder).
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    void reset();
    std::vector<std::string> containing(const std::string &piece);
    // The counts of the lines containing piece ("refused 12 connections ..."), added up.
    unsigned long counted(const std::string &piece);
    bool wait_for(const std::string &piece, int ms = 5000);
};
Reports &server_reports();
void on_server_report(const std::string &line);

// A TCP socket connected to the node port on 127.0.0.1 from the local
// address source (for example "127.0.0.2"), so that tests can be several peers.
std::unique_ptr<veska::Socket> connect_from(const char *source);

// A peer that speaks the protocol by hand: connects to the node port on
// loopback (from source), sends the preamble and, when exchange is set,
// runs the client side of the initial exchange.
struct ScriptedPeer {
    ScriptedPeer(const veska::user_t &identity, bool exchange = true, const char *source = "127.0.0.1");
    std::unique_ptr<veska::Connection> connection;
    veska::Socket *sock() { return connection->link->sock.get(); }
};

// A node with the recorders installed.
std::unique_ptr<veska::Veska> make_server();
std::unique_ptr<veska::Veska> make_client();

const veska::user_t &root_user();

// Open descriptors of this process.
size_t open_descriptors();
// Resident memory of this process in KiB.
size_t resident_kib();
// Bytes of heap allocated and not freed, all malloc arenas together.
size_t heap_in_use();

} // namespace veska_test

namespace veska {
// What the tests may reach of a node's private state.
struct node_test_access {
    // Restarts the generator of the ids of the links the node opens.
    static void seed_link_ids(Veska &node, unsigned seed);
    // The ids its link objects carry or reserve.
    static claimed_link_ids &link_ids(Veska &node);
};
} // namespace veska
