// veska: an encrypted, authenticated link (AES-128-GCM over TCP) between
// nodes that share a user key, with a server role that answers broadcast
// discovery, and the SQLite database of users and keys behind it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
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

// Packet types (defined with the plumbing) and a discovery datagram.
enum link_pkt : uint8_t;
struct bcast_data_t;

// Every socket of the library uses this port, TCP and UDP alike.
constexpr int node_port = 49150;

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
class SuperConnection;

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
    using data_handler_t = void (*)(uint32_t conn_id, std::vector<uint8_t> data);
    using disc_handler_t = void (*)(uint32_t conn_id);
    // A peer whose link this server node refused or dropped in the initial
    // exchange (unknown user, failed authentication, too slow), with why.
    using refused_handler_t = void (*)(const std::string &peer_address, const std::string &reason);

    // Server-side initial exchanges in progress at once; a connection or
    // discovery datagram beyond this is refused at once.
    static constexpr unsigned max_handshakes = 64;

    // Platform socket start-up and shut-down (nothing to do on Linux).
    static void initialize_network();
    static void shutdown_network();

    // Life cycle.
    // keyfile: an existing SQLite key database, or empty for a private
    // in-memory one filled with the built-in users. Throws
    // std::runtime_error("cannot open sqlite"), or one naming the file when
    // its schema could run code of its own (see check_keyfile_schema).
    Veska(const std::string &keyfile, bool is_server, bool is_buffered);
    // Stops the server threads, ends the links still open and waits until no
    // receive thread uses the node any more (so never call it from a handler).
    ~Veska();
    Veska(const Veska &) = delete;
    Veska &operator=(const Veska &) = delete;

    // Links. Sentinels: connect 0, read and get_data_size -1,
    // listen_failure an empty string; throwing calls say so.
    // Opens a link as the client to addr (dotted IPv4 or host name; empty:
    // broadcast discovery). Returns its id, or 0 when the initial exchange
    // (discovery included) failed, keeping why in *failure when given.
    // Throws when the TCP connection cannot be made.
    uint32_t connect(const std::string &addr, const std::string &adapter_addr,
                     std::exception_ptr *failure = nullptr);
    // On a server node, starts the listener and discovery threads (again,
    // if their sockets failed) and returns once both listen or have failed.
    void connect();
    // Empty when both server sockets listen; otherwise why one could not.
    std::string listen_failure() const;
    // Before connect(): the local IPv4 address the TCP listener binds to
    // (empty, the default: all local addresses).
    void set_listen_address(const std::string &address);
    // Sends one data packet. Throws std::runtime_error("Error in send_data")
    // for an unknown id, and the send's errors.
    void send_data(uint32_t conn_id, std::vector<uint8_t> data);
    // Buffered mode: moves up to len received bytes into buf; -1 for an unknown id.
    int read(uint32_t conn_id, uint8_t *buf, int len);
    // Buffered mode: bytes waiting; -1 for an unknown id.
    int get_data_size(uint32_t conn_id);
    // Ends the link and reports it to the disconnect handler.
    void disconnect(uint32_t conn_id);
    std::vector<uint32_t> list_connections();
    // The peer's IPv4 address in network byte order (0xFFFFFFFF when not
    // IPv4). Throws std::runtime_error for an unknown id.
    uint32_t get_ip(uint32_t conn_id);

    // Handlers run with no lock of the node held: for a link this node
    // accepted, on that link's own receive thread; for the links it opened,
    // on the one thread that receives for all of them, so such a handler
    // holds up those links' packets while it runs and must not wait for an
    // answer on one of them. Ignored on a buffered node. Install them before the first connect.
    void set_handler(data_handler_t fn);
    void set_discnotify(disc_handler_t fn);
    // Called on one of the server role's threads, with no lock of the node held.
    void set_refused_handler(refused_handler_t fn);
    // One remote administration request this node answered: who asked (the
    // user id the peer announced, in hexadecimal, and its IPv4 address), what
    // ("add", "delete", "change key", "set master", "list"), about which user
    // (a name for add, an id in hexadecimal otherwise, empty for list), and
    // the result ("ok", or the failure text sent back). Called on the link's
    // receive thread after the request was applied, with no lock of the node
    // held.
    struct admin_event {
        std::string requester_id;
        std::string requester_address;
        std::string action;
        std::string user;
        std::string result;
    };
    using admin_handler_t = void (*)(const admin_event &event);
    void set_admin_handler(admin_handler_t fn);
    // Server role: initial exchanges running now, and those that failed so far.
    unsigned handshakes_in_progress() const;
    uint64_t handshakes_failed() const;

    std::string get_nodename() const;
    void set_nodename(const std::string &name);
    bool is_server() const { return is_server_; }
    int port() const { return port_; }
    std::string adapter_addr() const;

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
    // True when conn_id is a link this node accepted whose peer announced the
    // id of this node's current master: the only requester it serves.
    bool is_master_link(uint32_t conn_id);
    // Reports an answered administration request to the admin handler.
    void report_admin(uint32_t conn_id, const std::string &action, const std::string &user,
                      const std::string &result);

    // Plumbing, used by the node's own connections: the connection table
    // and the entries of received data and of a link's end.
    // add_connection lists c, which the table owns from then on; for a link
    // this node opened it also starts receiving, and on failure deletes c
    // and throws.
    void add_connection(uint32_t conn_id, SuperConnection *c);
    void delete_connection(uint32_t conn_id);
    void callback_data(uint32_t conn_id, std::vector<uint8_t> data);
    void callback_disc(uint32_t conn_id);

  private:
    struct State;
    friend class Connection;
    friend class SuperConnection;

    static void main_thread_function(void *node);
    static void broadcast_thread_function(void *node);
    // Receives on this thread until the link ends, then ends it.
    static void receive_until_end(std::unique_ptr<Connection> link);
    // After a link's receiving failed or its peer closed it: ends the link
    // and lets go of the node.
    static void end_receiving(std::unique_ptr<Connection> link);
    void stop_server_threads();
    uint32_t take_listen_id();
    // Starts the server side of a new link's initial exchange on a thread of
    // its own, which then receives for the link (socket null: a discovery
    // connect-back to bcast.addr).
    void start_handshake(Socket *socket, bcast_data_t bcast, const char *failure);
    // Runs that exchange under one deadline, lists the link or reports the
    // refusal, then receives for the link.
    void run_handshake(uint32_t id, Socket *socket, bcast_data_t bcast, const char *failure, std::string peer,
                       std::chrono::steady_clock::time_point deadline);
    // A copy sharing the listed connection's state, so that it can be used
    // without the table lock; null for an unknown id.
    std::unique_ptr<Connection> share_connection(uint32_t conn_id);
    void send_request(uint32_t conn_id, link_pkt type, std::vector<uint8_t> payload,
                      const std::function<void(std::vector<uint8_t>)> &on_success,
                      const std::function<void(std::vector<uint8_t>)> &on_failure);

    std::unique_ptr<State> state;
    int port_;
    bool is_server_;
    bool is_buffered_;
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
