// The node's threads: the server's TCP listener and discovery receiver, and
// one thread per accepted link, which runs its initial exchange and then
// receives for it.
#include "connection.h"
#include "log_helper.h"
#include "node_state.h"

#include <sys/socket.h>

namespace veska {

namespace {

// Ids of accepted connections, counting up from 0. Process-wide, so every
// server node in the process takes from it: hence atomic rather than
// guarded by a node's lock.
std::atomic<uint32_t> listen_conn_id{0};

std::string caught(const std::exception &e) { return std::string("Caught exception: ") + e.what(); }

} // namespace

void Veska::start_handshake(Socket *socket, bcast_data_t bcast, const char *failure) {
    std::unique_ptr<Socket> owned(socket);
    const exchange_clock::time_point deadline = exchange_deadline_from_now();
    std::string peer = bcast.addr;
    if (socket != nullptr) {
        sockaddr_storage address{};
        try {
            socket->peer_name(address);
        } catch (const CryptoPP::Exception &) {
        }
        peer = ipv4_text(address);
    }
    const char *refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        if (state->stopping) return;
        if (state->handshakes >= max_handshakes)
            refusal = "too many initial exchanges in progress";
        else if (socket == nullptr && !state->connect_back_sources.insert(peer).second)
            refusal = "a connect-back to this address is in progress";
        else
            ++state->handshakes;
    }
    if (refusal != nullptr) {
        log_debug(failure);
        log_debug("refused ", peer, ": ", refusal);
        if (refused_handler_t report = state->on_refused) report(peer, refusal);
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
        Countable::unclaim(id);
        log_debug(failure);
        std::lock_guard<std::mutex> lock(state->server_mutex);
        --state->handshakes;
        if (socket == nullptr) state->connect_back_sources.erase(peer);
        state->server_cv.notify_all();
    }
}

void Veska::run_handshake(uint32_t id, Socket *socket, bcast_data_t bcast, const char *failure,
                          std::string peer, exchange_clock::time_point deadline) {
    const bool connect_back = socket == nullptr;
    std::unique_ptr<Connection> reader;
    try {
        std::unique_ptr<SuperConnection> link(
            new SuperConnection(this, socket, id, false, std::move(bcast), deadline));
        reader = std::move(link->reader);
        add_connection(id, link.release());
    } catch (const std::exception &e) {
        reader.reset();
        Countable::unclaim(id);
        log_debug(failure);
        if (refused_handler_t report = state->on_refused) report(peer, e.what());
    } catch (...) {
        reader.reset();
        Countable::unclaim(id);
        log_debug(failure);
    }
    // Counted before the exchange is: a node that stops waits for this thread.
    if (reader != nullptr) state->receive_thread_started();
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        --state->handshakes;
        if (reader == nullptr) ++state->handshakes_failed;
        if (connect_back) state->connect_back_sources.erase(peer);
        state->server_cv.notify_all();
    }
    // The accepting thread goes on as the link's receive thread.
    if (reader != nullptr) receive_until_end(std::move(reader));
}

uint32_t Veska::take_listen_id() {
    // Skips ids still carried by an object of an earlier connection.
    for (;;) {
        uint32_t id = listen_conn_id.fetch_add(1);
        if (Countable::claim(id)) return id;
    }
}

void Veska::stop_server_threads() {
    {
        std::lock_guard<std::mutex> lock(state->server_mutex);
        state->stopping = true;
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
    state->server_cv.wait(lock, [this] { return state->handshakes == 0; });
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
        listener.listen(5);
        return std::string();
    });
    if (!opened) return;

    s.serve_until_failure(s.main_thread, [&] {
        for (;;) {
            std::unique_ptr<Socket> peer(new Socket);
            listener.accept(*peer);
            node->start_handshake(peer.release(), bcast_data_t(),
                                  "Error creating and/or initializing connection in main_thread");
        }
    });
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
            log_debug("received broadcast from ", address, ", size = ", size);
            // The connect-back runs on a thread of its own: a spoofed sender stalls nothing here.
            node->start_handshake(nullptr,
                                  bcast_data_t{std::vector<uint8_t>(datagram, datagram + size), address},
                                  "Error creating and/or initializing connection in broadcast_thread");
        }
    });
}

void Veska::receive_until_end(std::unique_ptr<Connection> link) {
    try {
        for (;;)
            link->handle_packet(link->recv_packet());
    } catch (...) {
        // Every failure, the peer's close included, ends the link.
    }
    end_receiving(std::move(link));
}

void Veska::end_receiving(std::unique_ptr<Connection> link) {
    Veska *node = link->node;
    log_debug("Caught exception, deleting connection...");
    try {
        link->disconnect_self();
    } catch (...) {
    }
    link.reset();
    node->state->receive_thread_ended();
}

} // namespace veska
