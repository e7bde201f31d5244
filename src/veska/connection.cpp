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

std::map<uint32_t, uint32_t> &Countable::map = *new std::map<uint32_t, uint32_t>;
std::map<uint32_t, std::mutex *> &Countable::mutexes = *new std::map<uint32_t, std::mutex *>;
std::mutex &Countable::global_mutex = *new std::mutex;

Countable::Countable(uint32_t id) : id(id) {
    std::lock_guard<std::mutex> lock(global_mutex);
    auto it = map.find(id);
    if (it == map.end()) {
        map[id] = 1;
        mutexes[id] = new std::mutex;
    } else {
        ++it->second;
    }
}

Countable::~Countable() {
    if (released) return;
    std::lock_guard<std::mutex> lock(global_mutex);
    auto it = map.find(id);
    if (it == map.end()) return;
    if (it->second > 1) {
        --it->second;
        return;
    }
    map.erase(it);
    auto m = mutexes.find(id);
    delete m->second;
    mutexes.erase(m);
}

void Countable::release_early() {
    std::lock_guard<std::mutex> lock(global_mutex);
    auto it = map.find(id);
    if (it != map.end() && it->second > 1) {
        --it->second;
        released = true;
    }
}

uint32_t Countable::count() const {
    std::lock_guard<std::mutex> lock(global_mutex);
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
}

std::mutex &Countable::mutex() const {
    std::lock_guard<std::mutex> lock(global_mutex);
    return *mutexes.at(id);
}

bool Countable::claim(uint32_t id) {
    std::lock_guard<std::mutex> lock(global_mutex);
    if (map.count(id) != 0) return false;
    map[id] = 0;
    mutexes[id] = new std::mutex;
    return true;
}

void Countable::unclaim(uint32_t id) {
    std::lock_guard<std::mutex> lock(global_mutex);
    auto it = map.find(id);
    if (it == map.end() || it->second != 0) return;
    map.erase(it);
    auto m = mutexes.find(id);
    delete m->second;
    mutexes.erase(m);
}

Connection::Connection(Veska *node, Socket *sock, uint32_t conn_id, bool inits_connect) : Countable(conn_id) {
    // The socket belongs to the connection from here on, also on failure.
    if (count() != 1) {
        delete sock;
        throw std::runtime_error("connection id in use");
    }
    this->node = node;
    this->sock = sock;
    this->conn_id = conn_id;
    this->inits_connect = inits_connect;
    try {
        send_key = new CryptoPP::SecByteBlock(16);
        recv_key = new CryptoPP::SecByteBlock(16);
        send_iv = new CryptoPP::SecByteBlock(16);
        recv_iv = new CryptoPP::SecByteBlock(16);
        send_mutex = new std::mutex;
        recv_mutex = new std::mutex;
        callbacks_mutex = new std::mutex;
        callbacks = new callback_table_t;
        peer_uid = new user_id_t{};
        received = new receive_buffer;
        ciphers = new_frame_ciphers();
        queued = new send_queue;
    } catch (...) {
        free_state();
        throw;
    }
}

Connection::Connection(Connection *other) : Countable(other->conn_id) {
    if (count() <= 1) return;
    node = other->node;
    sock = other->sock;
    send_key = other->send_key;
    recv_key = other->recv_key;
    send_iv = other->send_iv;
    recv_iv = other->recv_iv;
    send_mutex = other->send_mutex;
    recv_mutex = other->recv_mutex;
    callbacks_mutex = other->callbacks_mutex;
    conn_id = other->conn_id;
    inits_connect = other->inits_connect;
    callbacks = other->callbacks;
    peer_uid = other->peer_uid;
    received = other->received;
    ciphers = other->ciphers;
    queued = other->queued;
    v2 = other->v2;
    client_version = other->client_version;
}

Connection::~Connection() {
    std::mutex &id_mutex = mutex();
    std::unique_lock<std::mutex> lock(id_mutex);
    uint32_t n = count();
    if (n == 2) {
        // The other object's pending receive returns.
        if (sock != nullptr && sock->is_open()) {
            try {
                sock->shut_down(SHUT_RDWR);
            } catch (const CryptoPP::Exception &e) {
                log_debug("Socket shutdown failed for reason ", e.what(),
                          ". Likely the other side closed connection first.");
            }
        }
    } else if (n == 1) {
        free_state();
    }
    if (n > 1) release_early();
}

void Connection::free_state() {
    delete sock;     // closes it
    delete send_key; // SecByteBlock wipes itself
    delete recv_key;
    delete send_iv;
    delete recv_iv;
    delete send_mutex;
    delete recv_mutex;
    delete callbacks_mutex;
    delete callbacks; // outstanding callbacks are dropped uncalled
    delete peer_uid;
    delete received;
    delete_frame_ciphers(ciphers);
    delete queued;
    delete v2; // its cipher states wipe themselves
    sock = nullptr;
    send_key = recv_key = send_iv = recv_iv = nullptr;
    send_mutex = recv_mutex = callbacks_mutex = nullptr;
    callbacks = nullptr;
    peer_uid = nullptr;
    received = nullptr;
    ciphers = nullptr;
    queued = nullptr;
    v2 = nullptr;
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
    if (inits_connect)
        client_exchange();
    else
        server_exchange(bcast);
    // Established links wait for their peer without a limit.
    exchange_deadline = exchange_clock::time_point();
    sock->set_receive_timeout(0);
}

void Connection::client_exchange() {
    const bool second = client_version == link_version::v2;
    if (!second) {
        random_iv(*send_iv);
        memcpy(recv_iv->data(), send_iv->data(), recv_iv->size());
    }
    // Where the first version announces its starting IV, the second says that it is spoken.
    const uint8_t *announced = second ? link_v2_version_bytes : send_iv->data();

    user_t master = node->get_master();
    // Without a master we would announce a zero id and a zero key.
    if (master.role != role_master) throw std::runtime_error("no master user in the key database");
    memcpy(send_key->data(), master.key.data(), send_key->size());
    memcpy(recv_key->data(), master.key.data(), recv_key->size());
    CryptoPP::SecureWipeBuffer(master.key.data(), master.key.size());

    const unsigned port = static_cast<unsigned>(node->port());
    if (sock != nullptr) {
        // Both options only tune the link (a dead peer is noticed sooner,
        // small packets leave at once, the first packets share a segment):
        // without them it carries the same bytes.
        (void)set_socket_keepalive_nodelay(*sock);
        // The preamble and the first two packets leave as one segment.
        (void)set_socket_cork(*sock, true);
        sock->send_all(master.uid.data(), master.uid.size(), send_timeout_ms);
        sock->send_all(announced, link_version_bytes_size, send_timeout_ms);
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
        sock = accepted.release();
        // The server's exchange follows its connect-back.
        exchange_deadline = std::min(exchange_deadline_from_now(), exchange_cutoff);
        (void)set_socket_keepalive_nodelay(*sock); // tuning only, as above
        (void)set_socket_cork(*sock, true);
    }

    if (second) {
        client_exchange_v2(master.uid);
        return;
    }
    send_packet(PacketInitRequest, name_bytes(node->get_nodename()));
    // The confirmation does not depend on the reply: sending it at once saves
    // a round trip, and the bytes on the wire are the same.
    send_packet(PacketInitConfirm, std::vector<uint8_t>());
    (void)set_socket_cork(*sock, false); // tuning only, as above
    expect(recv_packet(), PacketInitReply);
    expect(recv_packet(), PacketInitConfirm);
}

void Connection::server_exchange(const bcast_data_t &bcast) {
    std::unique_ptr<tracked_socket<Veska::State>> tracked;
    // The first version's starting IV, or the bytes that choose the second.
    uint8_t announced[link_version_bytes_size];
    if (sock != nullptr) {
        tracked.reset(new tracked_socket<Veska::State>(*node->state, sock));
        // The preamble comes at once from a real client: a silent peer loses
        // its place after preamble_timeout_ms, not after the whole exchange's limit.
        const exchange_clock::time_point whole_exchange = exchange_deadline;
        exchange_deadline =
            std::min(whole_exchange, exchange_clock::now() + std::chrono::milliseconds(preamble_timeout_ms));
        try {
            receive_exactly(peer_uid->data(), peer_uid->size());
            receive_exactly(announced, sizeof announced);
        } catch (const std::exception &) {
            if (exchange_clock::now() >= exchange_deadline)
                throw std::runtime_error("no preamble within " + std::to_string(preamble_timeout_ms) + " ms");
            throw;
        }
        exchange_deadline = whole_exchange;
    } else {
        if (bcast.data.size() < 48) throw std::out_of_range("discovery datagram too short");
        memcpy(peer_uid->data(), bcast.data.data(), peer_uid->size());
        memcpy(announced, bcast.data.data() + 32, sizeof announced);
    }
    aes_key_t key = node->key_by_uid(*peer_uid);
    memcpy(send_key->data(), key.data(), key.size());
    memcpy(recv_key->data(), key.data(), key.size());
    CryptoPP::SecureWipeBuffer(key.data(), key.size());

    const bool second = is_link_v2_version_bytes(announced);
    const link_choice allowed = node->get_link_choice();
    if (!second && allowed == link_choice::v2)
        throw std::runtime_error("first link version refused: this node accepts only the second");
    if (second && allowed == link_choice::v1)
        throw std::runtime_error("second link version refused: this node accepts only the first");
    if (!second) {
        memcpy(recv_iv->data(), announced, recv_iv->size());
        memcpy(send_iv->data(), recv_iv->data(), send_iv->size());
    }

    if (sock == nullptr) {
        sock = new Socket;
        sock->create(SOCK_STREAM);
        tracked.reset(new tracked_socket<Veska::State>(*node->state, sock));
        log_debug("Connecting to ", bcast.addr);
        bool connected = sock->connect(bcast.addr, static_cast<unsigned>(node->port()), exchange_time_left());
        log_debug(connected ? "Connect ok" : "Connect fail");
    }

    if (second) {
        server_exchange_v2(*peer_uid);
        return;
    }
    expect(recv_packet(), PacketInitRequest);
    send_packet(PacketInitReply, name_bytes(node->get_nodename()));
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
        link_v2_handshake(noise::HandshakeState::role::initiator, uid, *send_key);
    const std::vector<uint8_t> name = name_bytes(node->get_nodename());
    const std::vector<uint8_t> first =
        link_v2_length_prefixed(handshake->write_message(name.data(), name.size()));
    sock->send_all(first.data(), first.size(), send_timeout_ms);
    (void)set_socket_cork(*sock, false); // tuning only
    noise::prepare_ephemeral_key();      // while the server works on its answer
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
    v2 = established.release();
}

void Connection::server_exchange_v2(const user_id_t &uid) {
    std::unique_ptr<noise::HandshakeState> handshake =
        link_v2_handshake(noise::HandshakeState::role::responder, uid, *recv_key);
    const std::vector<uint8_t> first = receive_handshake_message();
    handshake->read_message(first.data(), first.size());
    const std::vector<uint8_t> name = name_bytes(node->get_nodename());
    const std::vector<uint8_t> second =
        link_v2_length_prefixed(handshake->write_message(name.data(), name.size()));
    sock->send_all(second.data(), second.size(), send_timeout_ms);
    std::unique_ptr<link_v2_state> established(new link_v2_state);
    handshake->split(established->send, established->receive);
    v2 = established.release();
    noise::prepare_ephemeral_key(); // while the client works on the answer
}

uint32_t Connection::get_ip() {
    sockaddr_storage address{};
    sock->peer_name(address);
    if (address.ss_family != AF_INET) return 0xFFFFFFFFu;
    return reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr;
}

void Connection::callback_data(std::vector<uint8_t> data) { node->callback_data(conn_id, std::move(data)); }

void Connection::disconnect_self() { node->disconnect(conn_id); }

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
