// A man in the middle of secure links, for tests: listens on one loopback
// address at the node port, connects each client it accepts to the same port
// on another, passes the bytes both ways and records what the client sent.
// With an edit function it cuts the client's bytes after the 48-byte
// preamble into the second link version's units (a 2-byte big-endian length
// and what it counts: handshake message 1, then one frame each) and forwards
// what edit returns in place of each: the unit, nothing, or several.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LinkProxy {
  public:
    using bytes = std::vector<uint8_t>;
    using edit_t = std::function<std::vector<bytes>(size_t index, const bytes &unit)>;

    LinkProxy(const std::string &listen_address, const std::string &target_address, edit_t edit = nullptr);
    ~LinkProxy();
    LinkProxy(const LinkProxy &) = delete;
    LinkProxy &operator=(const LinkProxy &) = delete;

    bool listening() const { return listener_ >= 0; }
    // What the clients sent so far, as it arrived, all connections in turn.
    bytes recorded() const;

  private:
    void serve();
    void pass(int client, int server);

    std::string target_;
    edit_t edit_;
    int listener_ = -1;
    mutable std::mutex mutex_; // guards recorded_ and the open sockets
    bytes recorded_;
    std::vector<int> open_;
    bool stopping_ = false;
    std::thread thread_;
};

// Connects to address at the node port, sends data and reads until the peer
// closes (at most ms); false when the connection failed.
bool send_and_wait_for_close(const std::string &address, const std::vector<uint8_t> &data, int ms = 10000);
