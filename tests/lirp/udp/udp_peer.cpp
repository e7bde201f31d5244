/*
 * A scripted UDP device on a loopback address. The constructor binds an ephemeral port and reads
 * it back. receive waits with poll and stores each sender in client_, and reply answers whoever
 * sent last, so a reply only has a target after some datagram has been received.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

UdpPeer::UdpPeer(const char *address) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    // sin_port is still zero from the initializer, so bind picks a free port, and getsockname
    // below reports which one.
    inet_pton(AF_INET, address, &self.sin_addr);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0)
        throw std::runtime_error(std::string("cannot bind ") + address);
    socklen_t size = sizeof self;
    getsockname(socket_, reinterpret_cast<sockaddr *>(&self), &size);
    port_ = ntohs(self.sin_port);
}

UdpPeer::~UdpPeer() { close(socket_); }

bool UdpPeer::receive(std::string *datagram, int timeout_ms) {
    struct pollfd p = {socket_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    // 65536 bytes holds any UDP datagram whole.
    char buffer[65536];
    socklen_t size = sizeof client_;
    ssize_t n = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&client_), &size);
    if (n < 0) return false;
    datagram->assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string UdpPeer::drain(int quiet_ms) {
    std::string all, one;
    // Stops at the first gap of quiet_ms with no datagram, joining all the bytes in arrival order.
    while (receive(&one, quiet_ms))
        all += one;
    return all;
}

void UdpPeer::reply(const std::string &bytes) { send_to(client_, bytes); }

void UdpPeer::send_to(const sockaddr_in &to, const std::string &bytes) {
    sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}
