// The node's threads: the server's TCP listener and discovery receiver, and
// one receive thread per link.
#include "connection.h"
#include "log_helper.h"
#include "node_state.h"

#include <iostream>
#include <sys/socket.h>

namespace veska {

namespace {

// Ids of accepted connections, counting up from 0. Process-wide, so every
// server node in the process takes from it: hence atomic rather than
// guarded by a node's lock.
std::atomic<uint32_t> listen_conn_id{0};

} // namespace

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
        // Wakes accept and receive-from; their threads then end.
        for (Socket *s : {state->listen_socket, state->bcast_socket}) {
            if (s == nullptr) continue;
            try {
                s->shut_down(SHUT_RDWR);
            } catch (const CryptoPP::Exception &) {
                // An unconnected UDP socket reports an error but wakes all the same.
            }
        }
    }
    if (state->main_thread && state->main_thread->joinable()) state->main_thread->join();
    if (state->bcast_thread && state->bcast_thread->joinable()) state->bcast_thread->join();
}

void Veska::main_thread_function(void *arg) {
    Veska *node = static_cast<Veska *>(arg);
    State &s = *node->state;
    Socket listener;
    auto finish = [&s] {
        std::lock_guard<std::mutex> lock(s.server_mutex);
        s.listen_socket = nullptr;
        s.main_ready = true;
        s.main_running = false;
        s.server_cv.notify_all();
    };

    log_debug("Creating TCP listen socket...");
    try {
        listener.create(SOCK_STREAM);
        set_socket_reuseaddr(listener);
        listener.bind(static_cast<unsigned>(node->port_));
    } catch (const std::exception &e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
        finish();
        return;
    }
    if (!set_socket_keepalive_nodelay(listener)) {
        std::cerr << "Could not set socket options." << std::endl;
        finish();
        return;
    }
    try {
        listener.listen(5);
    } catch (const std::exception &e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
        finish();
        return;
    }
    bool registered;
    {
        std::lock_guard<std::mutex> lock(s.server_mutex);
        registered = !s.stopping;
        if (registered) {
            s.listen_socket = &listener;
            s.main_ready = true;
            s.server_cv.notify_all();
        }
    }
    if (!registered) {
        finish();
        return;
    }

    try {
        for (;;) {
            std::unique_ptr<Socket> peer(new Socket);
            listener.accept(*peer);
            uint32_t id = node->take_listen_id();
            SuperConnection *c;
            try {
                // The exchange runs here: connections are accepted one after another.
                c = new SuperConnection(node, peer.release(), id, false, bcast_data_t());
            } catch (...) {
                Countable::unclaim(id);
                log_debug("Error creating and/or initializing connection in main_thread");
                continue;
            }
            node->add_connection(id, c);
        }
    } catch (const std::exception &e) {
        if (!s.stopping) std::cerr << "Caught exception: " << e.what() << std::endl;
    }
    finish();
}

void Veska::broadcast_thread_function(void *arg) {
    Veska *node = static_cast<Veska *>(arg);
    State &s = *node->state;
    Socket udp;
    auto finish = [&s] {
        std::lock_guard<std::mutex> lock(s.server_mutex);
        s.bcast_socket = nullptr;
        s.bcast_ready = true;
        s.bcast_running = false;
        s.server_cv.notify_all();
    };

    log_debug("Creating UDP listen socket...");
    try {
        udp.create(SOCK_DGRAM);
        set_socket_broadcast(udp);
        udp.bind(static_cast<unsigned>(node->port_));
    } catch (const std::exception &e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
        finish();
        return;
    }
    bool registered;
    {
        std::lock_guard<std::mutex> lock(s.server_mutex);
        registered = !s.stopping;
        if (registered) {
            s.bcast_socket = &udp;
            s.bcast_ready = true;
            s.server_cv.notify_all();
        }
    }
    if (!registered) {
        finish();
        return;
    }

    try {
        for (;;) {
            uint8_t datagram[48];
            sockaddr_storage from{};
            size_t size = udp.receive_from(datagram, sizeof datagram, from);
            // A shut-down socket returns without a datagram.
            if (s.stopping) break;
            std::string address = ipv4_text(from);
            if (address.empty()) {
                log_debug("unknown address family");
                break;
            }
            log_debug("received broadcast from ", address, ", size = ", size);
            uint32_t id = node->take_listen_id();
            SuperConnection *c;
            try {
                c = new SuperConnection(
                    node, nullptr, id, false,
                    bcast_data_t{std::vector<uint8_t>(datagram, datagram + size), address});
            } catch (...) {
                Countable::unclaim(id);
                log_debug("Error creating and/or initializing connection in broadcast_thread");
                continue;
            }
            node->add_connection(id, c);
        }
    } catch (const std::exception &e) {
        if (!s.stopping) std::cerr << "Caught exception: " << e.what() << std::endl;
    }
    finish();
}

void Veska::socket_thread_function(void *arg) {
    std::unique_ptr<Connection> connection(static_cast<Connection *>(arg));
    Veska *node = connection->node;
    connection->gate->wait();
    try {
        for (;;)
            connection->handle_packet(connection->recv_packet());
    } catch (...) {
        // Every failure, the peer's close included, ends the link.
    }
    log_debug("Caught exception, deleting connection...");
    try {
        connection->disconnect_self();
    } catch (...) {
    }
    connection.reset();
    node->state->receive_thread_ended();
}

} // namespace veska
