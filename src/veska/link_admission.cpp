/*
 * Counts the places held by incoming links and their initial exchanges, in total and per peer
 * address, so admit can refuse a new link. A link goes through admit, then perhaps listing, then
 * exchange_ended, then link_ended if it was listed; each later call undoes part of what admit
 * counted.
 */
#include "link_admission.h"

namespace veska {

const char *link_admission::admit(const std::string &address, bool connect_back,
                                  const node_settings &settings) {
    auto found = by_address_.find(address);
    const load current = found != by_address_.end() ? found->second : load();
    if (links_ >= settings.max_links) return "too many links";
    if (current.links >= settings.max_links_per_address) return "too many links from that address";
    if (exchanges_ >= Veska::max_handshakes) return "too many initial exchanges in progress";
    if (current.exchanges >= settings.max_handshakes_per_address)
        return "too many handshakes from that address";
    // This is the last check, so a refused link never leaves its address in the connect-back set.
    if (connect_back && !connect_back_sources_.insert(address).second)
        return "a connect-back to this address is in progress";
    load &added = by_address_[address];
    ++added.links;
    ++added.exchanges;
    ++links_;
    ++exchanges_;
    return nullptr;
}

void link_admission::listing(uint32_t id, const std::string &address) { listed_[id] = address; }

void link_admission::exchange_ended(const std::string &address, bool connect_back, bool listed) {
    --exchanges_;
    --by_address_[address].exchanges;
    if (connect_back) connect_back_sources_.erase(address);
    if (!listed) release(address);
}

void link_admission::link_ended(uint32_t id) {
    auto it = listed_.find(id);
    if (it == listed_.end()) return;
    release(it->second);
    listed_.erase(it);
}

void link_admission::release(const std::string &address) {
    --links_;
    auto it = by_address_.find(address);
    // Every exchange belongs to a link that holds a place, so an entry whose links reach zero has
    // no exchanges left and can go.
    if (--it->second.links == 0) by_address_.erase(it);
}

} // namespace veska
