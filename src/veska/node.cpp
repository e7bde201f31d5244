// The node: its connection table and public operations.
#include "connection.h"
#include "keyfile.h"
#include "log_helper.h"
#include "node_state.h"

#include <algorithm>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>
#include <sys/socket.h>

namespace veska {

namespace {

// Longest payload whose hex dump still fits a log line ("bytes =  " + 3n - 1).
constexpr size_t hex_log_limit = 338;

// Uses the random device only when it reports non-zero entropy and does not throw; otherwise it
// falls back to the current time in seconds.
unsigned random_seed() {
    try {
        std::random_device device;
        if (device.entropy() > 0) return device();
    } catch (const std::exception &) {
    }
    return static_cast<unsigned>(time(nullptr));
}

} // namespace

Veska::Veska(const std::string &keyfile, bool is_server)
    : state(new State), port_(node_port), is_server_(is_server) {
    // Seeds the node's own id generator, so the ids of links this node opens differ between runs
    // without touching the application's rand().
    state->link_ids.seed(random_seed());
    if (keyfile.empty()) log_debug("Opening temporary in-memory keyfile");
    // The private database stays in memory, so keys never reach a temporary file.
    const std::string name = keyfile.empty() ? ":memory:" : sqlite_file_name(keyfile);
    // SQLITE_OPEN_FULLMUTEX puts the handle in serialized mode. Without SQLITE_OPEN_CREATE, a
    // keyfile that does not exist fails to open here.
    if (sqlite3_open_v2(name.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, so it is closed before
        // throwing.
        sqlite3_close(state->db);
        throw std::runtime_error("cannot open sqlite");
    }
    harden_database(state->db);
    if (!keyfile.empty()) {
        try {
            // A constructor that throws never runs the destructor, so the handle is closed here
            // before rethrowing.
            check_keyfile_schema(state->db, "main", keyfile);
        } catch (...) {
            sqlite3_close(state->db);
            throw;
        }
    }
    // A database that already holds the table is used unchanged.
    try {
        // If init_db throws std::runtime_error, the predefined users are skipped too. A
        // std::runtime_error from add_user_local is also swallowed and stops the remaining users.
        init_db(state->db, std::vector<user_t>());
        for (const user_t &user : predefined_users)
            add_user_local(user.name, user.key, user.uid, user.role);
    } catch (const std::runtime_error &) {
    }
}

// Order matters: the server threads stop first so no new link is listed, then the links go, then
// the receive threads drain. Only after that are the statements finalized and the database closed,
// since those threads may still use them.
Veska::~Veska() {
    stop_server_threads();

    std::map<uint32_t, SuperConnection *> open;
    {
        std::lock_guard<std::shared_mutex> lock(state->table_mutex);
        // Swapped out under the lock and deleted outside it, so deleting (which shuts sockets
        // down) never holds the table lock.
        open.swap(state->connections);
    }
    // Their receive threads report the end and let go of the node.
    for (auto &entry : open)
        delete entry.second;
    {
        std::unique_lock<std::mutex> lock(state->threads_mutex);
        // receive_threads is raised by list_connection and lowered by end_receiving or a failed
        // receive_for. Zero means no thread can still touch state.
        state->threads_cv.wait(lock, [this] { return state->receive_threads == 0; });
    }
    sqlite3_finalize(state->master_statement);
    sqlite3_finalize(state->key_statement);
    sqlite3_close_v2(state->db);
}

uint32_t Veska::connect(const std::string &addr, std::exception_ptr *failure, unsigned limit_ms) {
    // Uses the choice set by set_link_choice, link_choice::any unless changed.
    return connect(addr, state->links, failure, limit_ms);
}

// Returns 0 when the exchange fails, with the exception stored in *failure when given. For
// example, with limit_ms 3000 and a second-version attempt that takes 1 s, the first-version
// fallback has about 2 s left. A limit_ms of 0 means no bound.
uint32_t Veska::connect(const std::string &addr, link_choice choice, std::exception_ptr *failure,
                        unsigned limit_ms) {
    // One bound for every attempt, the fallback's included.
    const exchange_clock::time_point cutoff =
        limit_ms > 0 ? exchange_clock::now() + std::chrono::milliseconds(limit_ms)
                     : exchange_clock::time_point::max();
    if (choice == link_choice::v1) return open_link(addr, link_version::v1, false, cutoff, failure);
    try {
        // Only link_choice::any lets open_link rethrow first_version_peer. With the v2-only
        // choice, that failure returns 0 instead.
        return open_link(addr, link_version::v2, choice == link_choice::any, cutoff, failure);
    } catch (const first_version_peer &) {
        // Also what a server that refuses us says; only a link of the first
        // version shows that the server speaks only that.
        const uint32_t id = open_link(addr, link_version::v1, false, cutoff, failure);
        const std::string peer = addr.empty() ? std::string("the adapter found by discovery") : addr;
        // An id of 0 means the fallback failed too, so the warning is logged only for a real link.
        if (id != 0)
            log_line(log_level::warning,
                     peer +
                         " speaks only the first link version: connected with it, without replay protection");
        return id;
    }
}

// An empty addr leaves sock null, so the exchange runs over discovery instead of TCP. A failed TCP
// connect throws out of this call rather than returning 0.
uint32_t Veska::open_link(const std::string &addr, link_version version, bool may_fall_back,
                          exchange_clock::time_point cutoff, std::exception_ptr *failure) {
    std::unique_ptr<Socket> sock;
    const char *creating = "creating connection for udp init...";
    const char *failed = "Error creating and/or initializing connection in connect() over udp";
    if (!addr.empty()) {
        creating = "creating connection for tcp init...";
        failed = "Error creating and/or initializing connection in connect() over tcp";
        log_debug("using tcp to connect to ", addr);
        sock.reset(new Socket);
        try {
            sock->create(SOCK_STREAM);
            unsigned connect_ms = connect_timeout_ms;
            if (cutoff != exchange_clock::time_point::max()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(cutoff - exchange_clock::now())
                        .count();
                // Shrinks the TCP connect timeout to what is left of the cutoff. For example, 250
                // ms left gives at most 250 ms, and an expired cutoff gives 1 ms instead of 0.
                connect_ms =
                    static_cast<unsigned>(std::max<long long>(1, std::min<long long>(left, connect_ms)));
            }
            if (!sock->connect(addr, static_cast<unsigned>(port_), connect_ms))
                throw std::runtime_error("Error establishing connection.");
        } catch (const CryptoPP::Exception &e) {
            log_error(e.what());
            throw;
        }
    }

    uint32_t id;
    {
        std::lock_guard<std::shared_mutex> lock(state->table_mutex);
        // 0 is excluded because callers read it as failure. An id must also be free in the table
        // and claimable in link_ids_in_use.
        do {
            id = static_cast<uint32_t>(state->link_ids());
        } while (id == 0 || state->connections.count(id) != 0 || !state->link_ids_in_use->claim(id));
    }
    log_debug(creating);
    // The exchange runs without the table lock: a silent peer stalls only this call.
    try {
        std::unique_ptr<SuperConnection> c(new SuperConnection(
            this, sock.release(), id, true, bcast_data_t(), exchange_deadline_from_now(), cutoff, version));
        add_connection(id, c.release());
        log_debug("link v", static_cast<uint64_t>(version), " to ", addr);
        return id;
    } catch (const first_version_peer &) {
        // The claimed id is given back on every failed exchange, so it can be drawn again.
        state->link_ids_in_use->unclaim(id);
        if (may_fall_back) throw;
        log_debug(failed);
        if (failure != nullptr) *failure = std::current_exception();
        return 0;
    } catch (...) {
        state->link_ids_in_use->unclaim(id);
        log_debug(failed);
        if (failure != nullptr) *failure = std::current_exception();
        return 0;
    }
}

void Veska::set_link_choice(link_choice choice) { state->links = choice; }

link_choice Veska::get_link_choice() const { return state->links; }

int Veska::link_version_of(uint32_t conn_id) {
    std::unique_ptr<Connection> connection = share_connection(conn_id);
    // 0 for an id that is not listed; otherwise 1 or 2 depending on whether the link has a
    // second-version part.
    if (connection == nullptr) return 0;
    return connection->link->v2 != nullptr ? 2 : 1;
}

// A node that is not a server does nothing here.
void Veska::connect() {
    if (!is_server_) return;
    std::unique_lock<std::mutex> lock(state->server_mutex);
    if (state->stopping) return;
    // A thread that ended (its socket failed) is started again.
    auto start = [this](State::server_thread &t, void (*body)(void *)) {
        if (t.running) return;
        // A finished thread is joined before its handle is replaced. Replacing a joinable
        // std::thread would call std::terminate.
        if (t.thread) t.thread->join();
        t.running = true;
        t.ready = false;
        t.failure.clear();
        t.thread.reset(new std::thread(body, this));
    };
    start(state->main_thread, &Veska::main_thread_function);
    start(state->bcast_thread, &Veska::broadcast_thread_function);
    // Return once both sockets listen, so that peers can connect right away.
    state->server_cv.wait(lock, [this] { return state->main_thread.ready && state->bcast_thread.ready; });
}

std::string Veska::listen_failure() const {
    std::lock_guard<std::mutex> lock(state->server_mutex);
    // The TCP listener's failure comes first, then the discovery receiver's. Empty when neither
    // failed.
    for (const State::server_thread *t : {&state->main_thread, &state->bcast_thread})
        if (!t->failure.empty()) return t->failure;
    return std::string();
}

void Veska::set_listen_address(const std::string &address) {
    std::lock_guard<std::mutex> lock(state->nodename_mutex);
    state->listen_address = address;
}

// Looks up under the shared lock, so concurrent senders do not block each other. Null for an
// unknown id.
std::unique_ptr<Connection> Veska::share_connection(uint32_t conn_id) {
    std::shared_lock<std::shared_mutex> lock(state->table_mutex);
    auto it = state->connections.find(conn_id);
    if (it == state->connections.end()) return nullptr;
    return std::unique_ptr<Connection>(new Connection(it->second));
}

void Veska::send_data(uint32_t conn_id, std::vector<uint8_t> data) {
    // A peer that stops reading stalls only the sends on its own link.
    std::unique_ptr<Connection> connection = share_connection(conn_id);
    if (connection == nullptr) throw std::runtime_error("Error in send_data");
    if (log_wanted(log_level::debug)) {
        log_debug("sending ", data.size(), " raw bytes...");
        // A payload over hex_log_limit bytes logs an empty dump rather than a line too long to
        // read.
        log_debug("bytes =  ", data.size() <= hex_log_limit ? hex_encode(data) : std::string());
    }
    // On the receive loop's thread (a handler answering), a peer that does
    // not read must not hold up the loop.
    if (state->loop.on_loop_thread())
        connection->queue_packet(PacketData, std::move(data));
    else
        connection->send_packet(PacketData, std::move(data));
    log_debug("data sent");
}

// Always queues, even off the receive loop's thread, so it never waits for the peer to read.
void Veska::post_data(uint32_t conn_id, std::vector<uint8_t> data) {
    std::unique_ptr<Connection> connection = share_connection(conn_id);
    if (connection == nullptr) throw std::runtime_error("Error in send_data");
    connection->queue_packet(PacketData, std::move(data));
}

// Caps the limit at max_payload.
void Veska::set_frame_limit(uint32_t bytes) { state->frame_limit = std::min(bytes, max_payload); }

uint32_t Veska::frame_limit() const { return state->frame_limit; }

void Veska::set_frame_time_limit(unsigned ms) { state->loop.set_frame_time_limit(ms); }

void Veska::set_idle_limit(unsigned ms) { state->loop.set_idle_limit(ms); }

// The disconnect handler is called even when the id was not listed.
void Veska::disconnect(uint32_t conn_id) {
    delete_connection(conn_id);
    callback_disc(conn_id);
}

// The table lock and server_mutex are taken one after the other, never nested.
void Veska::delete_connection(uint32_t conn_id) {
    SuperConnection *c;
    {
        std::lock_guard<std::shared_mutex> lock(state->table_mutex);
        auto it = state->connections.find(conn_id);
        if (it == state->connections.end()) return;
        c = it->second;
        state->connections.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        state->admission.link_ended(conn_id);
    }
    // Shuts the socket down (and may log) outside the table lock.
    delete c;
}

void Veska::add_connection(uint32_t conn_id, SuperConnection *c) {
    // The reader is taken before listing. Once listed, another thread's delete_connection may free
    // c.
    std::unique_ptr<Connection> reader = std::move(c->reader);
    list_connection(conn_id, c);
    receive_for(conn_id, std::move(reader));
}

void Veska::list_connection(uint32_t conn_id, SuperConnection *c) {
    try {
        std::lock_guard<std::shared_mutex> lock(state->table_mutex);
        // Never over a listed link: that one would be lost, never freed.
        if (!state->connections.emplace(conn_id, c).second) throw std::runtime_error("connection id in use");
    } catch (...) {
        delete c;
        throw;
    }
    // Counted only once listed; receive_for undoes the count if the loop cannot take the reader.
    state->receive_thread_started();
}

void Veska::receive_for(uint32_t conn_id, std::unique_ptr<Connection> reader) {
    try {
        state->loop.watch(std::move(reader));
    } catch (...) {
        // Undoes list_connection's count and removes the link, so the destructor's wait still
        // reaches zero.
        state->receive_thread_ended();
        delete_connection(conn_id);
        throw;
    }
}

std::vector<uint32_t> Veska::list_connections() {
    std::lock_guard<std::shared_mutex> lock(state->table_mutex);
    // In ascending id order, since std::map is ordered.
    std::vector<uint32_t> ids;
    ids.reserve(state->connections.size());
    for (const auto &entry : state->connections)
        ids.push_back(entry.first);
    return ids;
}

uint32_t Veska::get_ip(uint32_t conn_id) {
    std::lock_guard<std::shared_mutex> lock(state->table_mutex);
    auto it = state->connections.find(conn_id);
    if (it == state->connections.end()) throw std::runtime_error("Error in get_ip");
    // Read under the table lock, so delete_connection cannot free the link during the call.
    return it->second->get_ip();
}

// An empty function removes the handler, and callback_data then does nothing.
void Veska::set_handler(data_handler_t fn) { state->handler.set(std::move(fn)); }

void Veska::set_discnotify(disc_handler_t fn) { state->discnotify.set(std::move(fn)); }

void Veska::set_report_handler(report_handler_t fn) { state->on_report.set(std::move(fn)); }

std::map<std::string, uint64_t> Veska::links_refused_by_reason() const {
    std::map<std::string, uint64_t> by_reason;
    // Counts for the same reason are added across both kinds. For example, 2 refused connections
    // and 3 refused datagrams for one reason give 5.
    for (const char *noun : {"connection", "discovery datagram"})
        for (const auto &[reason, count] : state->reports.totals("refused", noun))
            by_reason[reason] += count;
    return by_reason;
}

void Veska::set_settings(const node_settings &settings) {
    // Under server_mutex because start_handshake reads the settings under it when admitting a
    // peer.
    std::lock_guard<std::mutex> lock(state->server_mutex);
    state->settings = settings;
}

node_settings Veska::settings() const {
    std::lock_guard<std::mutex> lock(state->server_mutex);
    return state->settings;
}

void Veska::set_accepted_handler(accepted_handler_t fn) { state->on_accepted.set(std::move(fn)); }

void Veska::set_admin_handler(admin_handler_t fn) { state->on_admin.set(std::move(fn)); }

unsigned Veska::handshakes_in_progress() const {
    std::lock_guard<std::mutex> lock(state->server_mutex);
    return state->admission.exchanges();
}

uint64_t Veska::handshakes_failed() const {
    std::lock_guard<std::mutex> lock(state->server_mutex);
    return state->handshakes_failed;
}

std::string Veska::get_nodename() const {
    std::lock_guard<std::mutex> lock(state->nodename_mutex);
    return state->nodename;
}

void Veska::set_nodename(const std::string &name) {
    std::lock_guard<std::mutex> lock(state->nodename_mutex);
    state->nodename = name;
}

void Veska::callback_data(uint32_t conn_id, std::vector<uint8_t> data) {
    // The taken shared_ptr keeps this handler alive even if set_handler replaces it during the
    // call.
    if (auto handler = state->handler.get()) (*handler)(conn_id, std::move(data));
}

void Veska::callback_disc(uint32_t conn_id) {
    // Called outside any table lock, after the link is already removed.
    if (auto discnotify = state->discnotify.get()) (*discnotify)(conn_id);
}

} // namespace veska
