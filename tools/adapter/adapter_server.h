// The adapter side of the network device protocol, on a secure link server
// node: answers open, close and device requests from the adapter's devices.
#pragma once

#include "adapter_devices.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veska {
class Veska;
}

class adapter_server {
  public:
    // keyfile empty: the node's built-in users, and no remote administration
    // (their master's key is in every copy of the library). max_links: 0
    // keeps the node's default.
    adapter_server(const std::string &keyfile, adapter_devices &devices, unsigned max_links = 0);
    // Stops the node first: handlers still running finish before the
    // devices close.
    ~adapter_server();
    adapter_server(const adapter_server &) = delete;
    adapter_server &operator=(const adapter_server &) = delete;
    void start();
    int port() const;
    // Empty when the node listens on its port (TCP and UDP); otherwise why not.
    std::string listen_failure() const;

    // The reply to one protocol message from a client connection; empty
    // when the message is not answered.
    std::vector<uint8_t> answer(uint32_t connection_id, const std::vector<uint8_t> &message);

  private:
    static void on_data(uint32_t connection_id, std::vector<uint8_t> bytes);
    static void on_disconnect(uint32_t connection_id);
    static void on_report(const std::string &line);

    adapter_devices &devices_;
    // Owned; deleted explicitly, so that handlers still running during its
    // destruction can use it.
    veska::Veska *node_;
    std::mutex sessions_mutex_;
    std::map<uint32_t, uint32_t> sessions_; // connection id -> opened serial
};
