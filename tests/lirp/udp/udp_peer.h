// A UDP device played by the test on a loopback address: it sees each
// datagram the library sends and answers with scripted datagrams.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

class UdpPeer {
  public:
    explicit UdpPeer(const char *address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    uint16_t port() const { return port_; }
    std::string uri() const { return "udp://127.0.0.1:" + std::to_string(port_); }

    // The next datagram, remembering its sender; false after timeout_ms of silence.
    bool receive(std::string *datagram, int timeout_ms = 3000);
    // Every datagram until quiet_ms pass without one.
    std::string drain(int quiet_ms = 100);
    // To the sender of the last datagram received.
    void reply(const std::string &bytes);
    void send_to(const sockaddr_in &to, const std::string &bytes);
    const sockaddr_in &client() const { return client_; }

  private:
    int socket_ = -1;
    uint16_t port_ = 0;
    sockaddr_in client_ = {};
};
