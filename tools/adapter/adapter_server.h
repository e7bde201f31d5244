// The adapter side of the network device protocol, on a secure link server
// node: answers open, close and device requests from the adapter's devices.
// The node's one receive loop reads every client link; each device's opens
// and requests run on that device's own worker, and replies are sent
// without waiting for the client to read them.
#pragma once

#include "adapter_devices.h"
#include "adapter_metrics.h"
#include "device_worker.h"

#include <veska/veska.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class adapter_server {
  public:
    // keyfile empty: the node's built-in users, and no remote administration
    // (their master's key is in every copy of the library). max_links: 0
    // keeps the node's default. links: the link versions it accepts; it
    // refuses the others with a reason.
    adapter_server(const std::string &keyfile, adapter_devices &devices, unsigned max_links = 0,
                   veska::link_choice links = veska::link_choice::any);
    // Stops the workers (a request in progress finishes), then the node,
    // then closes the devices.
    ~adapter_server();
    adapter_server(const adapter_server &) = delete;
    adapter_server &operator=(const adapter_server &) = delete;
    // Before start(): counts requests and device states there.
    void set_metrics(adapter_metrics *metrics);
    // Before start(): the IPv4 address to accept links on (default: all).
    void set_listen_address(const std::string &address);
    void start();
    int port() const;
    // Empty when the node listens on its port (TCP and UDP); otherwise why not.
    std::string listen_failure() const;
    // A client link that sends nothing for this long is ended (0: never).
    void set_idle_limit(unsigned seconds);
    // The node's links, handshakes and refusals now.
    link_counts links() const;
    // Serves these devices from now on (serial number -> URI), as
    // adapter_devices::reconfigure, with a worker for each: a removed
    // device's worker answers what already waits for it, then ends. Returns
    // one line per change.
    std::vector<std::string> reconfigure(const std::map<uint32_t, std::string> &wanted);

    // The reply to one protocol message from a client connection; empty
    // when the message is not answered.
    std::vector<uint8_t> answer(uint32_t connection_id, const std::vector<uint8_t> &message);

  private:
    // On the node's receive loop: hands a message to its device's worker,
    // or answers it at once when it needs no device.
    void receive(uint32_t connection_id, std::vector<uint8_t> message);
    // False when the link is gone.
    bool reply(uint32_t connection_id, const std::vector<uint8_t> &reply);
    void on_disconnect(uint32_t connection_id);
    static void on_report(const std::string &line);
    static void on_accepted(uint32_t connection_id, int version, const std::string &user_name);
    static void on_admin(const veska::Veska::admin_event &event);

    adapter_devices &devices_;
    adapter_metrics *metrics_ = nullptr;
    // Owned; deleted explicitly, so that handlers still running during its
    // destruction can use it.
    veska::Veska *node_;
    std::mutex sessions_mutex_;
    std::map<uint32_t, uint32_t> sessions_; // connection id -> opened serial
    // Held while a job is posted (never across I/O), so that a worker taken
    // out of the map receives no job after it.
    std::mutex workers_mutex_;
    std::map<uint32_t, std::unique_ptr<device_worker>> workers_; // by serial
};
