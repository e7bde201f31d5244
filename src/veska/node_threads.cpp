// The node's threads: the server's TCP listener and discovery receiver, and
// one thread per accepted link while it runs its initial exchange (the
// node's receive loop then receives for the link).
#include "connection.h"
#include "log_helper.h"
#include "node_state.h"

#include <sys/socket.h>

namespace veska {

namespace {

std::string caught(const std::exception &e) { return std::string("Caught exception: ") + e.what(); }

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

} // namespace

void Veska::start_handshake(Socket *socket, bcast_data_t bcast, const char *failure) {
    std::unique_ptr<Socket> owned(socket);
    const exchange_clock::time_point deadline = exchange_deadline_from_now();
    const bool connect_back = socket == nullptr;
    const char *noun = connect_back ? "discovery datagram" : "connection";
    const std::string peer = connect_back ? bcast.addr : socket->peer_address();
    // Nothing here writes to the log: a flood must not slow accepting down.
    const char *refusal = nullptr;
    if (connect_back && is_own_address(peer)) refusal = "it names this node's own address";
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        if (state->stopping) return;
        if (refusal == nullptr) refusal = state->admission.admit(peer, connect_back, state->settings);
    }
    if (refusal != nullptr) {
        state->reports.count("refused", noun, peer, refusal);
        return;
    }
    // Ids count up in the order of acceptance.
    const uint32_t id = take_listen_id();
    try {
        std::thread([this, id, socket, bcast, failure, peer, deadline]() mutable {
            run_handshake(id, socket, std::move(bcast), failure, std::move(peer), deadline);
        }).detach();
        owned.release();
    } catch (...) {
        state->link_ids_in_use->unclaim(id);
        state->reports.count("refused", noun, peer, "no thread for its initial exchange");
        std::lock_guard<std::mutex> lock(state->server_mutex);
        state->admission.exchange_ended(peer, connect_back, false);
        state->server_cv.notify_all();
    }
}

void Veska::run_handshake(uint32_t id, Socket *socket, bcast_data_t bcast, const char *failure,
                          std::string peer, exchange_clock::time_point deadline) {
    const bool connect_back = socket == nullptr;
    if (connect_back) log_debug("received broadcast from ", peer, ", size = ", bcast.data.size());
    std::string refusal;
    bool listing = false;
    std::unique_ptr<Connection> reader;
    int version = 0;
    user_id_t uid{};
    try {
        std::unique_ptr<SuperConnection> connection(
            new SuperConnection(this, socket, id, false, std::move(bcast), deadline));
        reader = std::move(connection->reader);
        version = connection->link->v2 != nullptr ? 2 : 1;
        uid = connection->link->peer_uid;
        {
            // Before the table lists it, so that whoever ends the connection gives its place back.
            std::lock_guard<std::mutex> lock(state->server_mutex);
            state->admission.listing(id, peer);
        }
        listing = true;
        list_connection(id, connection.release());
    } catch (const std::exception &e) {
        refusal = e.what();
    } catch (...) {
        refusal = "unknown failure";
    }
    if (!refusal.empty()) {
        state->link_ids_in_use->unclaim(id);
        log_debug(failure);
        state->reports.count("refused", connect_back ? "discovery datagram" : "connection", peer, refusal);
    }
    {
        // Only now, with the link listed, may a node that stops go on.
        std::lock_guard<std::mutex> lock(state->server_mutex);
        if (listing && !refusal.empty()) state->admission.link_ended(id);
        state->admission.exchange_ended(peer, connect_back, listing);
        if (!refusal.empty()) ++state->handshakes_failed;
        state->server_cv.notify_all();
    }
    if (!refusal.empty()) return;
    report_accepted(id, version, uid);
    // From here on the node's receive loop receives for the link (also when
    // a node that stops has ended it already: the loop then sees its end).
    try {
        receive_for(id, std::move(reader));
    } catch (const std::exception &e) {
        state->reports.count("refused", connect_back ? "discovery datagram" : "connection", peer, e.what());
    }
}

bool Veska::is_own_address(const std::string &address) {
    std::string listening;
    {
        std::lock_guard<std::mutex> lock(state->nodename_mutex);
        listening = state->listen_address;
    }
    // A connect-back there would reach this node's own listener.
    return listening.empty() ? is_local_ipv4(address) : address == listening;
}

void Veska::report_accepted(uint32_t id, int version, const user_id_t &uid) {
    std::string name;
    try {
        for (const user_t &user : list_users_local([&uid](user_t &u) { return u.uid == uid; }))
            name = user.name;
    } catch (const std::exception &) {
        // The link stands; only its report lacks the name.
    }
    log_debug("accepted link ", static_cast<uint64_t>(id), ": link v", static_cast<uint64_t>(version),
              ", user ", name);
    if (auto report = state->on_accepted.get()) (*report)(id, version, name);
}

uint32_t Veska::take_listen_id() {
    // Skips ids still carried by an object of an earlier connection.
    for (;;) {
        uint32_t id = state->next_listen_id.fetch_add(1);
        if (state->link_ids_in_use->claim(id)) return id;
    }
}

void Veska::stop_server_threads() {
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        state->stopping = true;
        state->server_cv.notify_all(); // ends a pause after a failed accept
        // Wakes accept, receive-from and the exchanges' receives; their threads then end.
        std::vector<Socket *> sockets(state->handshake_sockets.begin(), state->handshake_sockets.end());
        sockets.push_back(state->main_thread.socket);
        sockets.push_back(state->bcast_thread.socket);
        for (Socket *s : sockets) {
            if (s == nullptr) continue;
            try {
                s->shut_down(SHUT_RDWR);
            } catch (const CryptoPP::Exception &) {
                // An unconnected UDP socket reports an error but wakes all the same.
            }
        }
    }
    for (State::server_thread *t : {&state->main_thread, &state->bcast_thread})
        if (t->thread && t->thread->joinable()) t->thread->join();
    std::unique_lock<std::mutex> lock(state->server_mutex);
    state->server_cv.wait(lock, [this] { return state->admission.exchanges() == 0; });
}

bool Veska::State::open_server_socket(server_thread &thread, Socket &socket, const char *protocol,
                                      const std::function<std::string()> &open) {
    std::string failure;
    bool failed;
    try {
        failure = open();
        failed = !failure.empty();
    } catch (const std::exception &e) {
        log_error(caught(e));
        failure = e.what();
        failed = true;
    }
    if (failed) {
        end_server_thread(thread, protocol + (": " + failure));
        return false;
    }
    if (!publish_socket(thread, &socket)) {
        end_server_thread(thread);
        return false;
    }
    return true;
}

void Veska::State::serve_until_failure(server_thread &thread, const std::function<void()> &loop) {
    try {
        loop();
    } catch (const std::exception &e) {
        if (!stopping) log_error(caught(e));
    }
    end_server_thread(thread);
}

void Veska::main_thread_function(void *arg) {
    Veska *node = static_cast<Veska *>(arg);
    State &s = *node->state;
    Socket listener;
    std::string address;
    {
        std::lock_guard<std::mutex> lock(s.nodename_mutex);
        address = s.listen_address;
    }

    log_debug("Creating TCP listen socket...");
    bool opened = s.open_server_socket(s.main_thread, listener, "TCP", [&]() -> std::string {
        listener.create(SOCK_STREAM);
        // Without address reuse only a restart within TIME_WAIT fails, and
        // then bind says why.
        (void)set_socket_reuseaddr(listener);
        listener.bind(static_cast<unsigned>(node->port_), address.empty() ? nullptr : address.c_str());
        if (!set_socket_keepalive_nodelay(listener)) {
            const std::string failure = "Could not set socket options.";
            log_error(failure);
            return failure;
        }
        // A burst of clients waits in the queue rather than for SYN retransmits.
        listener.listen(SOMAXCONN);
        return std::string();
    });
    if (!opened) return;

    spare_descriptor spare;
    s.serve_until_failure(s.main_thread, [&] {
        for (;;) {
            std::unique_ptr<Socket> peer(new Socket);
            try {
                listener.accept(*peer);
            } catch (const SocketError &e) {
                // Stopping the node shuts the socket down, which ends here too.
                if (s.stopping || !accept_error_is_transient(e.GetErrorCode())) throw;
                node->survive_accept_failure(listener, spare, e);
                continue;
            }
            node->start_handshake(peer.release(), bcast_data_t(),
                                  "Error creating and/or initializing connection in main_thread");
        }
    });
}

void Veska::survive_accept_failure(Socket &listener, spare_descriptor &spare, const SocketError &e) {
    const int error = e.GetErrorCode();
    std::string peer;
    if ((error == EMFILE || error == ENFILE) && spare.shed_one(listener, peer)) {
        state->reports.count("refused", "connection", peer, "no descriptor free");
        return;
    }
    state->reports.count("failed", "accept", std::string(), e.what());
    // A short pause, so that a lasting shortage does not keep this thread busy.
    std::unique_lock<std::mutex> lock(state->server_mutex);
    state->server_cv.wait_for(lock, accept_retry_pause, [this] { return state->stopping.load(); });
}

void Veska::broadcast_thread_function(void *arg) {
    Veska *node = static_cast<Veska *>(arg);
    State &s = *node->state;
    Socket udp;

    log_debug("Creating UDP listen socket...");
    bool opened = s.open_server_socket(s.bcast_thread, udp, "UDP", [&] {
        udp.create(SOCK_DGRAM);
        // Receiving broadcasts needs no permission: only sending does.
        (void)set_socket_broadcast(udp);
        udp.bind(static_cast<unsigned>(node->port_));
        return std::string();
    });
    if (!opened) return;

    s.serve_until_failure(s.bcast_thread, [&] {
        for (;;) {
            uint8_t datagram[48];
            sockaddr_storage from{};
            size_t size = udp.receive_from(datagram, sizeof datagram, from);
            // A shut-down socket returns without a datagram.
            if (s.stopping) return;
            std::string address = ipv4_text(from);
            if (address.empty()) {
                log_debug("unknown address family");
                return;
            }
            // The connect-back runs on a thread of its own: a spoofed sender stalls nothing here.
            node->start_handshake(nullptr,
                                  bcast_data_t{std::vector<uint8_t>(datagram, datagram + size), address},
                                  "Error creating and/or initializing connection in broadcast_thread");
        }
    });
}

void Veska::end_receiving(std::unique_ptr<Connection> connection) {
    Veska *node = connection->link->node;
    log_debug("Caught exception, deleting connection...");
    try {
        connection->disconnect_self();
    } catch (...) {
    }
    connection.reset();
    node->state->receive_thread_ended();
}

} // namespace veska
