// Connection objects, their shared state and the initial exchange.
#include "connection.h"

#include "log_helper.h"
#include "node_state.h"
#include "noise_handshake.h"

#include <algorithm>
#include <cryptopp/osrng.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace veska {

bool claimed_link_ids::claim(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.emplace(id, false).second;
}

void claimed_link_ids::unclaim(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(id);
    if (it != ids_.end() && !it->second) ids_.erase(it);
}

bool claimed_link_ids::take_up(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool &carried = ids_[id];
    if (carried) return false;
    carried = true;
    return true;
}

void claimed_link_ids::release(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(id);
}

bool claimed_link_ids::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.empty();
}

link_state::link_state(Veska *node, std::unique_ptr<Socket> sock, uint32_t conn_id, bool inits_connect,
                       std::shared_ptr<claimed_link_ids> ids)
    : node(node), conn_id(conn_id), inits_connect(inits_connect), sock(std::move(sock)) {
    if (ids != nullptr && !ids->take_up(conn_id)) throw std::runtime_error("connection id in use");
    ids_ = std::move(ids);
}

link_state::~link_state() {
    if (ids_ != nullptr) ids_->release(conn_id);
}

Connection::Connection(Veska *node, Socket *sock, uint32_t conn_id, bool inits_connect) {
    // The socket belongs to the connection from here on, also on failure.
    std::unique_ptr<Socket> owned(sock);
    std::shared_ptr<claimed_link_ids> ids = node != nullptr ? node->state->link_ids_in_use : nullptr;
    link = std::make_shared<link_state>(node, std::move(owned), conn_id, inits_connect, std::move(ids));
    link->objects = 1;
}

Connection::Connection(Connection *other) : link(other->link) {
    {
        std::lock_guard<std::mutex> lock(link->objects_mutex);
        ++link->objects;
    }
    // Not part of the shared state: what the other object's exchange ran in.
    client_version = other->client_version;
}

Connection::~Connection() {
    unsigned left;
    {
        std::lock_guard<std::mutex> lock(link->objects_mutex);
        left = --link->objects;
    }
    // The other object's pending receive returns. The state lives on while
    // this object holds it, so the socket stays open until both are gone.
    if (left == 1 && link->sock != nullptr && link->sock->is_open()) {
        try {
            link->sock->shut_down(SHUT_RDWR);
        } catch (const CryptoPP::Exception &e) {
            log_debug("Socket shutdown failed for reason ", e.what(),
                      ". Likely the other side closed connection first.");
        }
    }
}

namespace {

// A handshake packet of any other type means the peer does not speak the
// protocol (or merely echoes our own frames back).
void expect(const message_t &packet, link_pkt type) {
    if (packet.type != type) throw std::runtime_error("unexpected packet in the initial exchange");
}

std::vector<uint8_t> name_bytes(const std::string &name) {
    return std::vector<uint8_t>(name.begin(), name.end());
}

// Makes a server-side exchange's socket known to the node while the exchange
// runs, so that stopping the node can end it. (A template: the node's state
// type is named only by the connection, its friend.)
template <class node_state> class tracked_socket {
  public:
    tracked_socket(node_state &state, Socket *socket) : state(state), socket(socket) {
        std::lock_guard<std::mutex> lock(state.server_mutex);
        if (state.stopping) throw std::runtime_error("node stopping");
        state.handshake_sockets.insert(socket);
    }
    ~tracked_socket() {
        std::lock_guard<std::mutex> lock(state.server_mutex);
        state.handshake_sockets.erase(socket);
    }
    tracked_socket(const tracked_socket &) = delete;
    tracked_socket &operator=(const tracked_socket &) = delete;

  private:
    node_state &state;
    Socket *socket;
};

// Starting IVs come straight from the system's generator: seeding a pool of
// our own cost about as much per handshake as a loopback round trip.
void random_iv(CryptoPP::SecByteBlock &iv) {
    static CryptoPP::NonblockingRng &system_random = *new CryptoPP::NonblockingRng;
    system_random.GenerateBlock(iv.data(), iv.size());
}

} // namespace

unsigned Connection::exchange_time_left() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(exchange_deadline - exchange_clock::now());
    if (left.count() <= 0) throw std::runtime_error("initial exchange took too long");
    return static_cast<unsigned>(left.count());
}

void Connection::initial_exchange(bcast_data_t bcast) {
    if (link->inits_connect)
        client_exchange();
    else
        server_exchange(bcast);
    // Established links wait for their peer without a limit.
    exchange_deadline = exchange_clock::time_point();
    link->sock->set_receive_timeout(0);
}

void Connection::client_exchange() {
    const bool second = client_version == link_version::v2;
    if (!second) {
        random_iv(link->send_iv);
        memcpy(link->recv_iv.data(), link->send_iv.data(), link->recv_iv.size());
    }
    // Where the first version announces its starting IV, the second says that it is spoken.
    const uint8_t *announced = second ? link_v2_version_bytes : link->send_iv.data();

    user_t master = link->node->get_master();
    // Without a master we would announce a zero id and a zero key.
    if (master.role != role_master) throw std::runtime_error("no master user in the key database");
    memcpy(link->send_key.data(), master.key.data(), link->send_key.size());
    memcpy(link->recv_key.data(), master.key.data(), link->recv_key.size());
    CryptoPP::SecureWipeBuffer(master.key.data(), master.key.size());

    const unsigned port = static_cast<unsigned>(link->node->port());
    if (link->sock != nullptr) {
        // Both options only tune the link (a dead peer is noticed sooner,
        // small packets leave at once, the first packets share a segment):
        // without them it carries the same bytes.
        (void)set_socket_keepalive_nodelay(*link->sock);
        // The preamble and the first two packets leave as one segment.
        (void)set_socket_cork(*link->sock, true);
        link->sock->send_all(master.uid.data(), master.uid.size(), send_timeout_ms);
        link->sock->send_all(announced, link_version_bytes_size, send_timeout_ms);
    } else {
        Socket listener;
        listener.create(SOCK_STREAM);
        // Without address reuse only a restart within TIME_WAIT fails, and
        // then bind says why.
        (void)set_socket_reuseaddr(listener);
        listener.bind(port);
        listener.listen(5);

        Socket udp;
        udp.create(SOCK_DGRAM);
        // Refused, it makes the connect below fail with the system's reason.
        (void)set_socket_broadcast(udp);
        if (!udp.connect("255.255.255.255", port)) throw std::runtime_error("Error establishing connection.");
        uint8_t datagram[48];
        memcpy(datagram, master.uid.data(), 32);
        memcpy(datagram + 32, announced, link_version_bytes_size);
        udp.send(datagram, sizeof datagram, 0);
        udp.close();

        if (!listener.wait_readable(std::min(discovery_wait_ms, exchange_time_left())))
            throw std::runtime_error("Timeout waiting for broadcast reply.");
        std::unique_ptr<Socket> accepted(new Socket);
        listener.accept(*accepted);
        listener.close();
        link->sock = std::move(accepted);
        // The server's exchange follows its connect-back.
        exchange_deadline = std::min(exchange_deadline_from_now(), exchange_cutoff);
        (void)set_socket_keepalive_nodelay(*link->sock); // tuning only, as above
        (void)set_socket_cork(*link->sock, true);
    }

    if (second) {
        client_exchange_v2(master.uid);
        return;
    }
    send_packet(PacketInitRequest, name_bytes(link->node->get_nodename()));
    // The confirmation does not depend on the reply: sending it at once saves
    // a round trip, and the bytes on the wire are the same.
    send_packet(PacketInitConfirm, std::vector<uint8_t>());
    (void)set_socket_cork(*link->sock, false); // tuning only, as above
    expect(recv_packet(), PacketInitReply);
    expect(recv_packet(), PacketInitConfirm);
}

void Connection::server_exchange(const bcast_data_t &bcast) {
    std::unique_ptr<tracked_socket<Veska::State>> tracked;
    // The first version's starting IV, or the bytes that choose the second.
    uint8_t announced[link_version_bytes_size];
    if (link->sock != nullptr) {
        tracked.reset(new tracked_socket<Veska::State>(*link->node->state, link->sock.get()));
        // The preamble comes at once from a real client: a silent peer loses
        // its place after preamble_timeout_ms, not after the whole exchange's limit.
        const exchange_clock::time_point whole_exchange = exchange_deadline;
        exchange_deadline =
            std::min(whole_exchange, exchange_clock::now() + std::chrono::milliseconds(preamble_timeout_ms));
        try {
            receive_exactly(link->peer_uid.data(), link->peer_uid.size());
            receive_exactly(announced, sizeof announced);
        } catch (const std::exception &) {
            if (exchange_clock::now() >= exchange_deadline)
                throw std::runtime_error("no preamble within " + std::to_string(preamble_timeout_ms) + " ms");
            throw;
        }
        exchange_deadline = whole_exchange;
    } else {
        if (bcast.data.size() < 48) throw std::out_of_range("discovery datagram too short");
        memcpy(link->peer_uid.data(), bcast.data.data(), link->peer_uid.size());
        memcpy(announced, bcast.data.data() + 32, sizeof announced);
    }
    aes_key_t key = link->node->key_by_uid(link->peer_uid);
    memcpy(link->send_key.data(), key.data(), key.size());
    memcpy(link->recv_key.data(), key.data(), key.size());
    CryptoPP::SecureWipeBuffer(key.data(), key.size());

    const bool second = is_link_v2_version_bytes(announced);
    const link_choice allowed = link->node->get_link_choice();
    if (!second && allowed == link_choice::v2)
        throw std::runtime_error("first link version refused: this node accepts only the second");
    if (second && allowed == link_choice::v1)
        throw std::runtime_error("second link version refused: this node accepts only the first");
    if (!second) {
        memcpy(link->recv_iv.data(), announced, link->recv_iv.size());
        memcpy(link->send_iv.data(), link->recv_iv.data(), link->send_iv.size());
    }

    if (link->sock == nullptr) {
        link->sock.reset(new Socket);
        link->sock->create(SOCK_STREAM);
        tracked.reset(new tracked_socket<Veska::State>(*link->node->state, link->sock.get()));
        log_debug("Connecting to ", bcast.addr);
        bool connected =
            link->sock->connect(bcast.addr, static_cast<unsigned>(link->node->port()), exchange_time_left());
        log_debug(connected ? "Connect ok" : "Connect fail");
    }

    if (second) {
        server_exchange_v2(link->peer_uid);
        return;
    }
    expect(recv_packet(), PacketInitRequest);
    send_packet(PacketInitReply, name_bytes(link->node->get_nodename()));
    expect(recv_packet(), PacketInitConfirm);
    send_packet(PacketInitConfirm, std::vector<uint8_t>());
}

namespace {

std::unique_ptr<noise::HandshakeState> link_v2_handshake(noise::HandshakeState::role role,
                                                         const user_id_t &uid,
                                                         const CryptoPP::SecByteBlock &user_key) {
    aes_key_t key;
    memcpy(key.data(), user_key.data(), key.size());
    CryptoPP::FixedSizeSecBlock<uint8_t, noise::psk_size> psk;
    link_v2_psk(key, psk.data());
    CryptoPP::SecureWipeBuffer(key.data(), key.size());
    const std::vector<uint8_t> prologue = link_v2_prologue(uid);
    return std::unique_ptr<noise::HandshakeState>(
        new noise::HandshakeState(role, prologue.data(), prologue.size(), psk.data()));
}

bool is_peer_close(const std::exception &e) {
    if (const auto *socket_error = dynamic_cast<const SocketError *>(&e))
        return socket_error->GetErrorCode() == ECONNRESET;
    return std::string(e.what()) == "Error receiving packet.";
}

} // namespace

std::vector<uint8_t> Connection::receive_handshake_message() {
    uint8_t length[link_v2_length_size];
    receive_exactly(length, sizeof length);
    std::vector<uint8_t> message(static_cast<size_t>(length[0]) << 8 | length[1]);
    receive_exactly(message.data(), message.size());
    return message;
}

void Connection::client_exchange_v2(const user_id_t &uid) {
    std::unique_ptr<noise::HandshakeState> handshake =
        link_v2_handshake(noise::HandshakeState::role::initiator, uid, link->send_key);
    const std::vector<uint8_t> name = name_bytes(link->node->get_nodename());
    const std::vector<uint8_t> first =
        link_v2_length_prefixed(handshake->write_message(name.data(), name.size()));
    link->sock->send_all(first.data(), first.size(), send_timeout_ms);
    (void)set_socket_cork(*link->sock, false); // tuning only
    noise::prepare_ephemeral_key();            // while the server works on its answer
    std::vector<uint8_t> second;
    try {
        second = receive_handshake_message();
    } catch (const std::exception &e) {
        // A server of the first version takes our version bytes for its IV,
        // fails to open what follows, and closes.
        if (is_peer_close(e)) throw first_version_peer();
        throw;
    }
    handshake->read_message(second.data(), second.size());
    std::unique_ptr<link_v2_state> established(new link_v2_state);
    handshake->split(established->send, established->receive);
    link->v2 = std::move(established);
}

void Connection::server_exchange_v2(const user_id_t &uid) {
    std::unique_ptr<noise::HandshakeState> handshake =
        link_v2_handshake(noise::HandshakeState::role::responder, uid, link->recv_key);
    const std::vector<uint8_t> first = receive_handshake_message();
    handshake->read_message(first.data(), first.size());
    const std::vector<uint8_t> name = name_bytes(link->node->get_nodename());
    const std::vector<uint8_t> second =
        link_v2_length_prefixed(handshake->write_message(name.data(), name.size()));
    link->sock->send_all(second.data(), second.size(), send_timeout_ms);
    std::unique_ptr<link_v2_state> established(new link_v2_state);
    handshake->split(established->send, established->receive);
    link->v2 = std::move(established);
    noise::prepare_ephemeral_key(); // while the client works on the answer
}

uint32_t Connection::get_ip() {
    sockaddr_storage address{};
    link->sock->peer_name(address);
    if (address.ss_family != AF_INET) return 0xFFFFFFFFu;
    return reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr;
}

void Connection::callback_data(std::vector<uint8_t> data) {
    link->node->callback_data(link->conn_id, std::move(data));
}

void Connection::disconnect_self() { link->node->disconnect(link->conn_id); }

SuperConnection::SuperConnection(Veska *node, Socket *sock, uint32_t conn_id, bool inits_connect,
                                 bcast_data_t bcast, exchange_clock::time_point deadline,
                                 exchange_clock::time_point cutoff, link_version version)
    : Connection(node, sock, conn_id, inits_connect) {
    exchange_cutoff = cutoff;
    exchange_deadline = std::min(deadline, cutoff);
    client_version = version;
    initial_exchange(std::move(bcast));
    // Made here, while this object surely lives.
    reader.reset(new Connection(this));
}

} // namespace veska
