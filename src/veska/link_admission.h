// Which new links a server node takes on. A link holds a place from its
// accept (or discovery datagram) until it leaves the connection table: at
// most max_links places in all and max_links_per_address per peer address;
// at most max_handshakes initial exchanges at once, max_handshakes_per_address
// per address, and one connect-back per address.
#pragma once

#include "veska/veska.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace veska {

// Not locked itself: the node guards it with its server_mutex.
class link_admission {
  public:
    // Takes a place for a new link from address, whose initial exchange
    // starts now; null when admitted, otherwise why not.
    const char *admit(const std::string &address, bool connect_back, const node_settings &settings);
    // The link from address is about to be listed under id: it keeps its
    // place until link_ended(id).
    void listing(uint32_t id, const std::string &address);
    // The exchange has ended; a link that was not listed gives its place back.
    void exchange_ended(const std::string &address, bool connect_back, bool listed);
    // Gives back the place of the link listed under id (nothing for a link
    // this node opened).
    void link_ended(uint32_t id);
    unsigned exchanges() const { return exchanges_; }

  private:
    struct load {
        unsigned links = 0;
        unsigned exchanges = 0;
    };
    void release(const std::string &address);

    unsigned links_ = 0;
    unsigned exchanges_ = 0;
    std::map<std::string, load> by_address_;
    std::set<std::string> connect_back_sources_;
    std::map<uint32_t, std::string> listed_;
};

} // namespace veska
