// A small BSD socket wrapper with what the secure link needs. Errors are
// thrown as SocketError, a CryptoPP::Exception, like the cryptography's.
#pragma once

#include <cryptopp/cryptlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr_storage;

namespace veska {

// One piece of a gathered write.
struct send_part {
    const void *data;
    size_t size;
};

class SocketError : public CryptoPP::OS_Error {
  public:
    SocketError(const std::string &operation, int error);
    // With the reason given as text (name resolution has its own codes).
    SocketError(const std::string &operation, int error, const std::string &reason);
};

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // type: SOCK_STREAM or SOCK_DGRAM (IPv4).
    void create(int type);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Resolves host (dotted address or name) and connects. A timeout_ms of 0
    // waits as long as the system does. Returns false when the time runs
    // out; throws on refusal, an unknown host and other errors.
    bool connect(const std::string &host, unsigned port, unsigned timeout_ms = 0);
    // Binds to port on address (all local addresses when null).
    void bind(unsigned port, const char *address = nullptr);
    void listen(int backlog);
    // Accepts the next connection into target (which must not be open).
    void accept(Socket &target);

    // One send call; returns the bytes the system took. Never raises SIGPIPE.
    size_t send(const void *data, size_t size, int flags);
    // Sends everything, completing short writes. With stall_ms, fails with
    // ETIMEDOUT when the peer takes nothing for that long.
    void send_all(const void *data, size_t size, unsigned stall_ms = 0);
    // The same for up to eight pieces written as one.
    void send_all(const send_part *parts, size_t count, unsigned stall_ms = 0);
    // One send call that never waits: false when the socket takes nothing
    // now, otherwise true with sent set.
    bool send_available(const void *data, size_t size, size_t &sent);
    // One receive call; 0 when the peer closed the stream.
    size_t receive(void *data, size_t size, int flags);
    // One receive call that never waits: false when nothing has arrived,
    // otherwise true with got set (0 when the peer closed the stream).
    bool receive_available(void *data, size_t size, size_t &got);
    // One datagram and its sender.
    size_t receive_from(void *data, size_t size, sockaddr_storage &from);
    // True when the socket becomes readable (or has a connection pending)
    // within timeout_ms.
    bool wait_readable(unsigned timeout_ms);

    // how: SHUT_RD, SHUT_WR or SHUT_RDWR.
    void shut_down(int how);
    void peer_name(sockaddr_storage &address) const;
    // The peer's IPv4 address in dotted form; empty when unknown.
    std::string peer_address() const;
    void close();

    // setsockopt with an int value; true on success.
    [[nodiscard]] bool set_option(int level, int name, int value);
    // Time limit of blocking receives; 0 removes it.
    void set_receive_timeout(unsigned ms);

  private:
    int fd_ = -1;
};

// Socket options of the node; each returns true on success, and each caller
// says what a failure means for it.
[[nodiscard]] bool set_socket_broadcast(Socket &socket);
[[nodiscard]] bool set_socket_reuseaddr(Socket &socket);
[[nodiscard]] bool set_socket_keepalive_nodelay(Socket &socket);
// While corked, small writes are held back and leave together when uncorked.
[[nodiscard]] bool set_socket_cork(Socket &socket, bool corked);

// The IPv4 address of a socket address in dotted form; empty for any other family.
std::string ipv4_text(const sockaddr_storage &address);
// True when address (dotted IPv4) is one of this host's own: loopback, the
// unspecified address or an address of one of its interfaces.
bool is_local_ipv4(const std::string &address);

// True when accept failed only for now (out of descriptors or memory, a
// connection that failed before it was taken, a network error passed on)
// rather than because the listening socket itself is unusable.
bool accept_error_is_transient(int error);

// One descriptor held in reserve, so that a listener out of descriptors can
// still take a waiting connection and close it, instead of leaving it in the
// queue, where it makes accept fail again at once.
class spare_descriptor {
  public:
    spare_descriptor();
    ~spare_descriptor();
    spare_descriptor(const spare_descriptor &) = delete;
    spare_descriptor &operator=(const spare_descriptor &) = delete;
    // Gives up the reserve, accepts one connection from listener and closes
    // it, then takes the reserve back. False when nothing could be accepted;
    // otherwise true with the peer's address (dotted IPv4, or empty).
    bool shed_one(Socket &listener, std::string &peer);

  private:
    int fd_;
};

} // namespace veska
