// veska: an encrypted, authenticated link over TCP between nodes that share
// a user key, with a server role that answers broadcast discovery, and the
// SQLite database of users and keys behind it.
//
// Two link versions share the port. The first seals AES-128-GCM frames
// under keys and IVs that follow from the user key and the client's starting
// IV alone. The second runs a Noise handshake
// (Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b, the user key as pre-shared key)
// that gives every link fresh keys, so that bytes recorded from one link
// can be neither replayed nor changed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veska {

using user_id_t = std::array<uint8_t, 32>;
using aes_key_t = std::array<uint8_t, 16>;
// Appended to a request and copied into its answer.
using request_id_t = std::array<uint8_t, 16>;

enum : uint8_t { role_master = 1, role_user = 2 };

struct user_t {
    user_id_t uid{};
    std::string name;
    aes_key_t key{};
    uint8_t role = 0;
};

// Packet types and link versions (defined with the plumbing) and a discovery datagram.
enum link_pkt : uint8_t;
enum class link_version : uint8_t;
struct bcast_data_t;

// Every socket of the library uses this port, TCP and UDP alike.
constexpr int node_port = 49150;

// The link versions a node speaks. any (the default): a server accepts
// both, a client tries the second and, when the server ends the connection
// without answering it (one that speaks only the first), the first. v1 or
// v2: that version only.
enum class link_choice : uint8_t { any = 0, v1 = 1, v2 = 2 };
// Reads "any", "v1" or "v2"; false for anything else.
bool parse_link_choice(const std::string &text, link_choice &choice);
const char *link_choice_name(link_choice choice);

// Why connect failed when the server ended the connection without answering
// the second version's handshake: it speaks only the first, or it refused
// this user (the two look the same to the client).
class first_version_peer : public std::runtime_error {
  public:
    first_version_peer()
        : std::runtime_error("the peer closed the connection without answering the second link version (it "
                             "speaks only the first, or refused this user)") {}
};

// The built-in users installed into every new key database: three test users
// and "root-user", the master. Their keys are build settings.
extern const std::array<user_t, 4> predefined_users;

// The library's log lines, by weight.
enum class log_level : int { debug = 2, info = 3, warning = 4, error = 5 };

// Where the library's log lines go. Both functions may run on any thread of
// the process, also on the library's own threads.
struct log_sink {
    // True when lines of this level are wanted now; asked before a line is composed.
    bool (*wants)(log_level level);
    // One line, without a newline.
    void (*write)(log_level level, const char *line);
};

// Installs the sink of every node in the process; it must outlive them.
// Null restores the default, which writes warnings and errors to standard
// error (one write per line) and drops the rest.
void set_log_sink(const log_sink *sink);

// The UUID's 16 bytes followed by 16 zero bytes.
user_id_t uuid_to_uid(const unsigned char uuid[16]);
void sleep_ms(uint64_t ms);

class Connection;
class Socket;
class SocketError;
class SuperConnection;
class spare_descriptor;

// What a server node accepts. A connection beyond a limit is closed at once
// and counted in the node's reports.
struct node_settings {
    // Accepted links at once (in their initial exchange or established), in
    // all and per peer address.
    unsigned max_links = 4096;
    unsigned max_links_per_address = 256;
    // Initial exchanges in progress from one address (besides the node's
    // max_handshakes in all).
    unsigned max_handshakes_per_address = 8;
    // Empty: this node's master may administer its users over a link.
    // Otherwise every remote administration request is refused with this text.
    std::string administration_refusal;
};

// A node: opens links to peers (by address or by broadcast discovery),
// accepts them when it is a server, and carries byte messages over them.
// Each link is named by a connection id.
//
// Errors: each section below says which calls throw (std::runtime_error, or
// a CryptoPP::Exception for the socket's and the cipher's failures, always
// with a text saying what failed) and which return a sentinel instead (0,
// -1, an empty string or user).
class Veska {
  public:
    using data_handler_t = std::function<void(uint32_t conn_id, std::vector<uint8_t> data)>;
    using disc_handler_t = std::function<void(uint32_t conn_id)>;
    // A counted report, at most one a second per kind (what happened, peer
    // address and reason), for example "refused 1372 connections from
    // 127.0.0.1 in the last second: too many handshakes from that address":
    // links refused at accept or in the initial exchange, refused remote
    // administration, links ended by a frame that failed authentication.
    using report_handler_t = std::function<void(const std::string &line)>;
    // A link this server node accepted: its version (1 or 2) and the user.
    using accepted_handler_t =
        std::function<void(uint32_t conn_id, int version, const std::string &user_name)>;

    // Server-side initial exchanges in progress at once; a connection or
    // discovery datagram beyond this is refused at once.
    static constexpr unsigned max_handshakes = 64;

    // Life cycle.
    // keyfile: an existing SQLite key database, or empty for a private
    // in-memory one filled with the built-in users. Throws
    // std::runtime_error("cannot open sqlite"), or one naming the file when
    // its schema could run code of its own (see check_keyfile_schema).
    Veska(const std::string &keyfile, bool is_server);
    // Stops the server threads, ends the links still open and waits until no
    // receive thread uses the node any more (so never call it from a handler).
    ~Veska();
    Veska(const Veska &) = delete;
    Veska &operator=(const Veska &) = delete;

    // Links. Sentinels: connect 0, listen_failure an empty string; throwing
    // calls say so.
    // Opens a link as the client to addr (dotted IPv4 or host name; empty:
    // broadcast discovery), in the versions of the node's link choice.
    // Returns its id, or 0 when the initial exchange (discovery included)
    // failed, keeping why in *failure when given. Throws when the TCP
    // connection cannot be made. limit_ms, when not 0, bounds the whole
    // opening: connect, discovery and exchange (the fallback's included).
    uint32_t connect(const std::string &addr, std::exception_ptr *failure = nullptr, unsigned limit_ms = 0);
    // The same in the versions of choice. Falling back to the first version
    // logs a warning: such a link has no replay protection.
    uint32_t connect(const std::string &addr, link_choice choice, std::exception_ptr *failure = nullptr,
                     unsigned limit_ms = 0);
    // Which versions connect uses and a server accepts (default any); a
    // server refuses the others with a reason. Set it before connect().
    void set_link_choice(link_choice choice);
    link_choice get_link_choice() const;
    // The version a link speaks (1 or 2); 0 for an unknown id.
    int link_version_of(uint32_t conn_id);
    // On a server node, starts the listener and discovery threads (again,
    // if their sockets failed) and returns once both listen or have failed.
    void connect();
    // Empty when both server sockets listen; otherwise why one could not.
    std::string listen_failure() const;
    // Before connect(): the local IPv4 address the TCP listener binds to
    // (empty, the default: all local addresses).
    void set_listen_address(const std::string &address);
    // Limits for the links this node accepts from now on.
    void set_settings(const node_settings &settings);
    node_settings settings() const;
    // Sends one data packet. Throws std::runtime_error("Error in send_data")
    // for an unknown id, and the send's errors. Waits while the peer takes
    // nothing (at most 10 s, then the link ends), except in a handler, where
    // it does what post_data does.
    void send_data(uint32_t conn_id, std::vector<uint8_t> data);
    // Sends one data packet without waiting: what the socket cannot take at
    // once is queued and written as the peer reads; a peer that lets more
    // than 256 KiB pile up loses its link. Throws as send_data.
    void post_data(uint32_t conn_id, std::vector<uint8_t> data);
    // Ends the link and reports it to the disconnect handler.
    void disconnect(uint32_t conn_id);
    std::vector<uint32_t> list_connections();
    // The peer's IPv4 address in network byte order (0xFFFFFFFF when not
    // IPv4). Throws std::runtime_error for an unknown id.
    uint32_t get_ip(uint32_t conn_id);

    // Receiving limits, each for every link of the node. A frame whose
    // payload is larger than frame_limit (default 1 MiB) ends its link as
    // soon as its header arrives; a frame that has begun must arrive whole
    // within the frame time limit (default 30 s); a link the node accepted
    // that sends nothing for the idle limit (default 0: none) is ended.
    void set_frame_limit(uint32_t bytes);
    uint32_t frame_limit() const;
    void set_frame_time_limit(unsigned ms);
    void set_idle_limit(unsigned ms);

    // Handlers run with no lock of the node held, on the one thread that
    // receives for every link of the node: a handler holds up every link's
    // packets while it runs, so it must not block (hand slow work to a
    // thread of your own) nor wait for an answer on a link. Install them
    // before the first connect.
    void set_handler(data_handler_t fn);
    void set_discnotify(disc_handler_t fn);
    // Called on the node's reporting thread, with no lock of the node held.
    // The node also writes each report to the log, as a warning.
    void set_report_handler(report_handler_t fn);
    // Called on the thread that ran the link's initial exchange, with no
    // lock of the node held, once the node lists the link.
    void set_accepted_handler(accepted_handler_t fn);
    // Server role: the links refused so far (connections and discovery
    // datagrams), by reason, as counted in the reports.
    std::map<std::string, uint64_t> links_refused_by_reason() const;
    // One remote administration request this node answered: who asked (the
    // user id the peer announced, in hexadecimal, and its IPv4 address), what
    // ("add", "delete", "change key", "set master", "list"), about which user
    // (a name for add, an id in hexadecimal otherwise, empty for list), and
    // the result ("ok", or the failure text sent back). Called where the
    // request is answered, after it was applied, with no lock of the node
    // held: it must not block, like the data handler.
    struct admin_event {
        std::string requester_id;
        std::string requester_address;
        std::string action;
        std::string user;
        std::string result;
    };
    using admin_handler_t = std::function<void(const admin_event &event)>;
    void set_admin_handler(admin_handler_t fn);
    // Server role: initial exchanges running now, and those that failed so far.
    unsigned handshakes_in_progress() const;
    uint64_t handshakes_failed() const;

    std::string get_nodename() const;
    void set_nodename(const std::string &name);
    bool is_server() const { return is_server_; }
    int port() const { return port_; }

    // The key database. Every operation throws std::runtime_error; only
    // get_master returns a sentinel.
    user_id_t add_user_local(const std::string &name, const aes_key_t &key, const user_id_t &uid,
                             uint8_t role);
    // As an ordinary user; an id or key already present leaves the table unchanged.
    user_id_t add_user_local(const std::string &name, const aes_key_t &key, const user_id_t &uid);
    // With a new time-based id.
    user_id_t add_user_local(const std::string &name, const aes_key_t &key);
    void del_user_local(const user_id_t &uid);
    void change_key_local(const user_id_t &uid, const aes_key_t &key);
    void set_master_local(const user_id_t &uid);
    aes_key_t key_by_uid(const user_id_t &uid);
    // The master, or an empty user (role 0) when there is none.
    user_t get_master();
    std::vector<user_t> list_users_local(const std::function<bool(user_t &)> &filter);
    std::vector<user_t> list_users_local();

    // Key files (SQLite files holding a Users table). Both throw
    // std::runtime_error.
    // Adds every user of the key file at path as an ordinary user; on
    // failure none is added.
    void import_users_from_keyfile(const std::string &path);
    // Writes the user uid into the key file at path as its only user and
    // master. A missing file is created with mode 0600, never through a
    // symbolic link.
    void export_user_to_keyfile(const user_id_t &uid, const std::string &path);

    // Administration of the key database of the peer on the link conn_id,
    // which serves its master only. Each sends one request and returns at
    // once; the future gets the answer, or a std::runtime_error with the
    // peer's text, or a broken promise when the link ends first. No time
    // limit: wait on the future with one of your own. Throw
    // std::runtime_error ("Connection not found", "Username is too long").
    // The id the peer gave the new user (an ordinary user).
    std::future<user_id_t> add_user_remote(uint32_t conn_id, const std::string &name, const aes_key_t &key);
    std::future<void> del_user_remote(uint32_t conn_id, const user_id_t &uid);
    std::future<void> change_key_remote(uint32_t conn_id, const user_id_t &uid, const aes_key_t &key);
    std::future<void> set_master_remote(uint32_t conn_id, const user_id_t &uid);
    // The peer's users, keys included, in the peer's order.
    std::future<std::vector<user_t>> list_users_remote(uint32_t conn_id);
    // Empty when a request on conn_id is served: a link this node accepted,
    // whose peer announced the id of this node's current master, while the
    // settings allow remote administration. Otherwise why not (and the
    // refusal is counted in the node's reports).
    std::string administration_refusal(uint32_t conn_id);
    // Reports an answered administration request to the admin handler.
    void report_admin(uint32_t conn_id, const std::string &action, const std::string &user,
                      const std::string &result);

    // Plumbing, used by the node's own connections: the connection table
    // and the entries of received data and of a link's end.
    // add_connection lists c, which the table owns from then on, and hands
    // its receiving to the node's receive loop. On failure (among them an id
    // already listed, whose link stays as it is) it deletes c and throws.
    void add_connection(uint32_t conn_id, SuperConnection *c);
    void delete_connection(uint32_t conn_id);
    void callback_data(uint32_t conn_id, std::vector<uint8_t> data);
    void callback_disc(uint32_t conn_id);

  private:
    struct State;
    friend class Connection;
    friend class SuperConnection;
    // The tests' way to the private state (defined by them alone).
    friend struct node_test_access;

    static void main_thread_function(void *node);
    static void broadcast_thread_function(void *node);
    // After a link's receiving failed or its peer closed it: ends the link
    // and lets go of the node.
    static void end_receiving(std::unique_ptr<Connection> link);
    // One attempt of connect in one version; with may_fall_back, a server
    // that speaks only the first version throws first_version_peer.
    uint32_t open_link(const std::string &addr, link_version version, bool may_fall_back,
                       std::chrono::steady_clock::time_point cutoff, std::exception_ptr *failure);
    void stop_server_threads();
    // Tells the accepted handler (and the log) of a new link.
    void report_accepted(uint32_t id, int version, const user_id_t &uid);
    uint32_t take_listen_id();
    // Starts the server side of a new link's initial exchange on a thread of
    // its own (socket null: a discovery connect-back to bcast.addr).
    void start_handshake(Socket *socket, bcast_data_t bcast, const char *failure);
    // Runs that exchange under one deadline, then lists the link (which the
    // receive loop serves from then on) or reports the refusal.
    void run_handshake(uint32_t id, Socket *socket, bcast_data_t bcast, const char *failure, std::string peer,
                       std::chrono::steady_clock::time_point deadline);
    // After accept failed for now: sheds one waiting connection when out of
    // descriptors, otherwise counts the failure and pauses briefly.
    void survive_accept_failure(Socket &listener, spare_descriptor &spare, const SocketError &e);
    // True when a discovery connect-back to address would reach this node's own listener.
    bool is_own_address(const std::string &address);
    // add_connection in two steps: lists c (counted as receiving from then
    // on), then hands reader, its receiver's copy, to the receive loop.
    void list_connection(uint32_t conn_id, SuperConnection *c);
    void receive_for(uint32_t conn_id, std::unique_ptr<Connection> reader);
    // A copy sharing the listed connection's state, so that it can be used
    // without the table lock; null for an unknown id.
    std::unique_ptr<Connection> share_connection(uint32_t conn_id);
    void send_request(uint32_t conn_id, link_pkt type, std::vector<uint8_t> payload,
                      const std::function<void(std::vector<uint8_t>)> &on_success,
                      const std::function<void(std::vector<uint8_t>)> &on_failure);

    std::unique_ptr<State> state;
    int port_;
    bool is_server_;
};

// Creates a new key file at path (mode 0600, never through a symbolic link)
// holding users; an existing file is refused. Throws std::runtime_error.
void create_keyfile(const std::string &path, const std::vector<user_t> &users);
// True when path is a regular SQLite file holding a Users table. Changes nothing.
bool is_keyfile(const std::string &path);
// The users of a legacy configuration file (48-byte records: id, key), in
// file order: the first is the master. Throws std::runtime_error("bad binary
// config file") when the file cannot be opened.
std::vector<user_t> extract_from_old_config(const std::string &path);

} // namespace veska
