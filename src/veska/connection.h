// Connections: the per-id shared state of one link, its frames, its
// requests and its initial exchange.
#pragma once

#include "link_v2.h"
#include "node_internal.h"
#include "socket.h"

#include <cryptopp/secblock.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace veska {

// Bounds of the steps that wait for a peer. Established links receive
// without a limit. The initial exchange has one deadline as a whole (from
// the accept, the discovery datagram or the start of connect), so a peer
// that trickles bytes cannot stretch it.
constexpr unsigned connect_timeout_ms = 10000;
constexpr unsigned handshake_timeout_ms = 10000;
// A server-side exchange's first 48 bytes (user id and IV) arrive within this.
constexpr unsigned preamble_timeout_ms = 2000;
using exchange_clock = std::chrono::steady_clock;
inline exchange_clock::time_point exchange_deadline_from_now() {
    return exchange_clock::now() + std::chrono::milliseconds(handshake_timeout_ms);
}
// A send fails when the peer takes no byte for this long.
constexpr unsigned send_timeout_ms = 10000;
constexpr unsigned discovery_wait_ms = 5000;

// The largest payload a frame may announce.
constexpr uint32_t max_payload = 0x7fffffffu - 16;
// A node's receiving limits unless it sets its own: the largest payload it
// takes, and how long a frame that has begun to arrive may take to complete.
constexpr uint32_t default_frame_limit = 1u << 20;
constexpr unsigned default_frame_time_limit_ms = 30000;
// Frames sent without waiting wait here while the socket takes no more; a
// peer that lets more than this pile up (beyond one frame) loses its link.
constexpr size_t send_queue_limit = 256 * 1024;

// The ids a node's link objects carry, and those reserved for a link being
// opened, so that no id is handed out twice while an object of it lives.
class claimed_link_ids {
  public:
    // Reserves an id no object carries; false when it is carried or reserved.
    bool claim(uint32_t id);
    // Gives back a reservation no object took up.
    void unclaim(uint32_t id);
    // A new link's state takes the id up (reserved or not); false when
    // another link's objects carry it.
    bool take_up(uint32_t id);
    // The link's last object is gone.
    void release(uint32_t id);
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::map<uint32_t, bool> ids_; // id -> carried (false: reserved)
};

// Bytes received ahead of the frame being read, so that a small frame
// arrives in one receive call. Guarded by recv_mutex.
struct receive_buffer {
    uint8_t data[4096];
    size_t start = 0;
    size_t end = 0;
};

// A frame being read, kept between calls while its bytes are still arriving.
struct partial_frame {
    static constexpr size_t sealed_header_size = 24; // header and its tag
    uint8_t sealed_header[sealed_header_size];
    size_t header_got = 0;
    exchange_clock::time_point started{}; // when its first byte arrived
    // A second-version packet whose next frame is due: it counts as begun.
    bool joining = false;
    bool begun() const { return header_got > 0 || joining; }
    bool header_open = false;
    link_pkt type = PacketData;
    uint64_t length = 0;
    std::vector<uint8_t> body;
    size_t body_got = 0;
};

// Sealed frames not yet taken by the socket, in order. Guarded by send_mutex.
struct send_queue {
    std::vector<uint8_t> bytes;
    size_t sent = 0;          // bytes at the front already written
    bool room_wanted = false; // as last told to the node's receive loop
    size_t size() const { return bytes.size() - sent; }
};

// A packet sealed for the wire (frame.cpp).
struct sealed_packet;

// The connection's AES-GCM objects, keyed once instead of per frame.
struct frame_ciphers;
frame_ciphers *new_frame_ciphers();
void delete_frame_ciphers(frame_ciphers *ciphers);

using ack_callback_t = std::function<void(std::vector<uint8_t>)>;
using callback_table_t = std::map<request_id_t, std::pair<ack_callback_t, ack_callback_t>>;

// The handler of a request type: (connection id, node, payload) -> answer.
using request_handler_t = message_t (*)(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
// The handler for a request type, or null when the type has none.
request_handler_t request_handler(link_pkt type);

// Everything the objects of one link share, held by std::shared_ptr: the
// last object gone frees it (closing the socket, wiping keys and cipher
// states, dropping outstanding request callbacks uncalled) and gives the id
// back to the node.
//
// node, conn_id and inits_connect never change. The socket, keys, IVs, peer
// id and v2 are set by the one object running the initial exchange, before
// any other object shares the state; after it, send_iv, ciphers, v2's
// sending state and queued change only under send_mutex, recv_iv, received
// and v2's receiving state only under recv_mutex, callbacks only under
// callbacks_mutex.
struct link_state {
    link_state(Veska *node, std::unique_ptr<Socket> sock, uint32_t conn_id, bool inits_connect,
               std::shared_ptr<claimed_link_ids> ids);
    ~link_state();
    link_state(const link_state &) = delete;
    link_state &operator=(const link_state &) = delete;

    Veska *const node;
    const uint32_t conn_id;
    const bool inits_connect;
    std::unique_ptr<Socket> sock;
    CryptoPP::SecByteBlock send_key{16}, recv_key{16}, send_iv{16}, recv_iv{16};
    std::mutex send_mutex, recv_mutex, callbacks_mutex;
    callback_table_t callbacks;
    user_id_t peer_uid{};
    receive_buffer received;
    std::unique_ptr<frame_ciphers, void (*)(frame_ciphers *)> ciphers{new_frame_ciphers(),
                                                                      delete_frame_ciphers};
    send_queue queued;
    // Set once a second-version exchange completed; null on a first-version link.
    std::unique_ptr<link_v2_state> v2;

    // The Connection objects alive now. The one whose end leaves a single
    // other shuts the socket down, so that the other's pending receive returns.
    std::mutex objects_mutex;
    unsigned objects = 0;

  private:
    // Null for a link of no node (tests drive such links by hand).
    std::shared_ptr<claimed_link_ids> ids_;
};

// One object of a connection: a handle on the link's shared state.
class Connection {
  public:
    // Throws "connection id in use" when another link of the node carries conn_id.
    Connection(Veska *node, Socket *sock, uint32_t conn_id, bool inits_connect);
    // Shares other's state; other lives on at least until this returns.
    explicit Connection(Connection *other);
    virtual ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Encrypts and sends one frame. Throws CryptoPP::Exception.
    void send_packet(link_pkt type, std::vector<uint8_t> data);
    // Receives, authenticates and decrypts one frame.
    message_t recv_packet();
    // Seals one frame and writes what the socket takes now; the rest waits
    // in the send queue. True when bytes are left queued. When the queue
    // passes send_queue_limit, shuts the link down and throws.
    bool queue_packet(link_pkt type, std::vector<uint8_t> data);
    // Writes what the socket takes now of the send queue; true when bytes
    // are left. The receive loop's call, when the socket has room.
    bool flush_queue();
    // Takes the bytes that have arrived, without waiting and at most budget
    // of them from the socket (budget is reduced by what was read), into
    // frame; true with packet set once the frame is complete. Throws when
    // the link ends.
    bool poll_packet(partial_frame &frame, message_t &packet, size_t &budget);
    // True when bytes already read wait in the receive buffer.
    bool has_bytes_ahead() const;
    // Appends a new request id to data, registers the callbacks and sends.
    void send_packet_ack(link_pkt type, std::vector<uint8_t> &data, const ack_callback_t &on_success,
                         const ack_callback_t &on_failure);
    // Acts on a packet received after the initial exchange. Throws when the
    // connection must end.
    void handle_packet(message_t packet);

    void initial_exchange(bcast_data_t bcast);

    uint32_t get_ip();
    void callback_data(std::vector<uint8_t> data);
    void disconnect_self();

    std::shared_ptr<link_state> link;
    // Set on the object that runs the initial exchange, while it runs.
    exchange_clock::time_point exchange_deadline{};
    // The caller's own bound on the whole exchange, discovery included.
    exchange_clock::time_point exchange_cutoff = exchange_clock::time_point::max();
    // Set on the receive loop's object: answers to requests are queued
    // instead of waited for, so that a peer never holds up the loop.
    bool answers_without_waiting = false;
    // The version a client's exchange speaks.
    link_version client_version = link_version::v1;

  private:
    // Milliseconds left before exchange_deadline (at least 1); throws once it has passed.
    unsigned exchange_time_left() const;
    void client_exchange();
    void server_exchange(const bcast_data_t &bcast);
    // The second version's handshake, after the preamble; sets v2.
    void client_exchange_v2(const user_id_t &uid);
    void server_exchange_v2(const user_id_t &uid);
    // A length-prefixed handshake message.
    std::vector<uint8_t> receive_handshake_message();
    bool take_frame_v2(partial_frame &frame, message_t &packet, size_t *budget);
    void receive_exactly(uint8_t *data, size_t size);
    // Completes data[got..need) from the bytes read ahead and the socket.
    // Waiting (budget null), it blocks (within exchange_deadline while that
    // is set); otherwise it returns false as soon as nothing more has
    // arrived or the budget is spent. Throws when the peer has closed the stream.
    bool fill(uint8_t *data, size_t &got, size_t need, size_t *budget);
    // Reads frame on from where it stands; true with packet set once it is complete.
    bool take_frame(partial_frame &frame, message_t &packet, size_t *budget);
    // In a handler of e, a frame that failed authentication: counts it and throws e on.
    [[noreturn]] void report_failed_tag(const std::exception &e);
    // Throws when the header does not authenticate or announces more than
    // the node takes.
    void open_header(const uint8_t *sealed_header, link_pkt &type, uint64_t &length);
    // Encrypts data in place and seals the header; moves send_iv on. Under send_mutex.
    void seal_frame(link_pkt type, std::vector<uint8_t> &data, uint8_t *sealed_header, uint8_t *payload_tag);
    // Seals data in place as the frames of the link's version. Under send_mutex.
    void seal_packet(link_pkt type, std::vector<uint8_t> &data, sealed_packet &sealed);
    // Reports a failed write, shuts the link down and throws.
    [[noreturn]] void shut_down_after_send_failure(const CryptoPP::Exception &e);
    // Non-blocking writes of the queue, then tells the node's receive loop
    // whether to wait for room (when that changed, or always). Under send_mutex.
    bool write_queue_now(bool tell_always);
    // Authenticates and decrypts length + tag bytes of body in place, leaving the payload.
    void open_body(const uint8_t *sealed_header, std::vector<uint8_t> &body, uint64_t length);
    // One receive call, within exchange_deadline while that is set.
    size_t receive_some(uint8_t *data, size_t size);
};

// The connection object of the node's table: runs the initial exchange and
// leaves reader, the receiver's copy, to be handed over once the table lists
// the link (so that its first packets, and its end, meet an id the node
// knows): to the node's receive loop for a link the node opened, to the
// accepting thread, which goes on receiving, for one it accepted.
class SuperConnection : public Connection {
  public:
    // version: the one a client speaks; a server follows its peer.
    SuperConnection(Veska *node, Socket *sock, uint32_t conn_id, bool inits_connect, bcast_data_t bcast,
                    exchange_clock::time_point deadline = exchange_deadline_from_now(),
                    exchange_clock::time_point cutoff = exchange_clock::time_point::max(),
                    link_version version = link_version::v1);

    std::unique_ptr<Connection> reader;
};

} // namespace veska
