// The adapter side of the network device protocol, on a secure link server
// node: answers open, close and device requests from the adapter's devices.
#pragma once

#include "adapter_devices.h"
#include "adapter_metrics.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <veska/veska.h>

class adapter_server {
  public:
    // keyfile empty: the node's built-in users.
    adapter_server(const std::string &keyfile, adapter_devices &devices);
    // Stops the node first: handlers still running finish before the
    // devices close.
    ~adapter_server();
    adapter_server(const adapter_server &) = delete;
    adapter_server &operator=(const adapter_server &) = delete;
    // Before start(): counts requests, refusals and device states there.
    void set_metrics(adapter_metrics *metrics) { metrics_ = metrics; }
    // Before start(): the IPv4 address to accept links on (default: all).
    void set_listen_address(const std::string &address);
    void start();
    int port() const;
    // Empty when the node listens on its port (TCP and UDP); otherwise why not.
    std::string listen_failure() const;
    // The node's links and handshakes now.
    link_counts links() const;

    // The reply to one protocol message from a client connection; empty
    // when the message is not answered.
    std::vector<uint8_t> answer(uint32_t connection_id, const std::vector<uint8_t> &message);

  private:
    static void on_data(uint32_t connection_id, std::vector<uint8_t> bytes);
    static void on_disconnect(uint32_t connection_id);
    static void on_refused(const std::string &peer_address, const std::string &reason);
    static void on_admin(const veska::Veska::admin_event &event);

    adapter_devices &devices_;
    adapter_metrics *metrics_ = nullptr;
    // Owned; deleted explicitly, so that handlers still running during its
    // destruction can use it.
    veska::Veska *node_;
    std::mutex sessions_mutex_;
    std::map<uint32_t, uint32_t> sessions_; // connection id -> opened serial
};
