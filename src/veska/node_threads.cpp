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

void Veska::accept_link(Socket *socket, bcast_data_t bcast, const char *failure) {
    uint32_t id = take_listen_id();
    SuperConnection *c;
    try {
        // The exchange runs on the calling thread: links are accepted one after another.
        c = new SuperConnection(this, socket, id, false, std::move(bcast));
    } catch (...) {
        Countable::unclaim(id);
        log_debug(failure);
        return;
    }
    add_connection(id, c);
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
        // Wakes accept and receive-from; their threads then end.
        for (Socket *s : {state->main_thread.socket, state->bcast_thread.socket}) {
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
}

void Veska::main_thread_function(void *arg) {
    Veska *node = static_cast<Veska *>(arg);
    State &s = *node->state;
    Socket listener;
    auto finish = [&s] { s.end_server_thread(s.main_thread); };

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
    if (!s.publish_socket(s.main_thread, &listener)) {
        finish();
        return;
    }

    try {
        for (;;) {
            std::unique_ptr<Socket> peer(new Socket);
            listener.accept(*peer);
            node->accept_link(peer.release(), bcast_data_t(),
                              "Error creating and/or initializing connection in main_thread");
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
    auto finish = [&s] { s.end_server_thread(s.bcast_thread); };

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
    if (!s.publish_socket(s.bcast_thread, &udp)) {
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
            node->accept_link(nullptr, bcast_data_t{std::vector<uint8_t>(datagram, datagram + size), address},
                              "Error creating and/or initializing connection in broadcast_thread");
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
