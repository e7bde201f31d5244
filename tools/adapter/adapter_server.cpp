/*
 * Serves the network device protocol on a secure link node. The node's receive loop calls receive,
 * which hands opens and device requests to the worker of the named serial and handles everything
 * else itself. answer decodes the header, keeps in sessions_ the serial each connection has
 * opened, runs device requests through adapter_devices, times them for the metrics and encodes the
 * reply, and reply posts that reply on the node. sessions_ and workers_ each have a mutex because
 * the receive loop, the workers and the disconnect handler all touch them. The destructor stops
 * the workers and the node before it closes the devices.
 */
#include "adapter_server.h"

#include "adapter_log.h"
#include "net/adapter_messages.h"

#include <veska/veska.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace adapter_messages;

} // namespace

// Each configured serial gets its worker here, before any handler is installed.
adapter_server::adapter_server(const std::string &keyfile, adapter_devices &devices, unsigned max_links,
                               veska::link_choice links)
    : devices_(devices), node_(new veska::Veska(keyfile, true)) {
    for (uint32_t serial : devices_.serials())
        workers_[serial].reset(new device_worker);
    node_->set_link_choice(links);
    veska::node_settings settings = node_->settings();
    // 0 leaves the node's own default, as the max_links setting of 0 promises.
    if (max_links != 0) settings.max_links = max_links;
    // Without a key file, remote administration requests are refused with this reason.
    if (keyfile.empty()) settings.administration_refusal = "remote administration needs a key file";
    node_->set_settings(settings);
    // The node ends before this object does: its handlers may use this.
    node_->set_handler([this](uint32_t connection_id, std::vector<uint8_t> bytes) {
        receive(connection_id, std::move(bytes));
    });
    node_->set_discnotify([this](uint32_t connection_id) { on_disconnect(connection_id); });
    // These handlers are static because they only log and need no object.
    node_->set_report_handler(&adapter_server::on_report);
    node_->set_accepted_handler(&adapter_server::on_accepted);
    node_->set_admin_handler(&adapter_server::on_admin);
}

adapter_server::~adapter_server() {
    // A request in progress finishes and its reply goes out; the rest are dropped.
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        // stop drops each worker's waiting jobs and joins its thread while workers_mutex_ is held,
        // so receive cannot post to a worker that is being stopped.
        for (auto &worker : workers_)
            worker.second->stop();
    }
    // Returns once no handler runs; until then node_ and this stay valid.
    delete node_;
    // Closed last, once the workers and the node have stopped.
    devices_.close_all();
}

void adapter_server::set_listen_address(const std::string &address) { node_->set_listen_address(address); }

void adapter_server::start() { node_->connect(); }

int adapter_server::port() const { return node_->port(); }

std::string adapter_server::listen_failure() const { return node_->listen_failure(); }

// The node takes milliseconds, so 600 s becomes 600000.
void adapter_server::set_idle_limit(unsigned seconds) { node_->set_idle_limit(seconds * 1000u); }

void adapter_server::set_metrics(adapter_metrics *metrics) {
    metrics_ = metrics;
    // The listener holds its own copy of the pointer. With a null metrics, state changes are
    // ignored.
    devices_.set_state_listener([metrics](uint32_t serial, const char *state) {
        if (metrics != nullptr) metrics->device_state(serial, state);
    });
}

link_counts adapter_server::links() const {
    link_counts counts;
    // Both versions always, so that a scrape shows a version with no link as 0.
    counts.open_by_version = {{1, 0}, {2, 0}};
    for (uint32_t id : node_->list_connections())
        if (const int version = node_->link_version_of(id)) ++counts.open_by_version[version];
    counts.refused_by_reason = node_->links_refused_by_reason();
    counts.handshakes_in_progress = node_->handshakes_in_progress();
    counts.handshakes_failed = node_->handshakes_failed();
    return counts;
}

std::vector<std::string> adapter_server::reconfigure(const std::map<uint32_t, std::string> &wanted) {
    // Retired devices are closed once their running request is over.
    std::vector<std::string> changes = devices_.reconfigure(wanted);
    std::vector<std::unique_ptr<device_worker>> removed;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        // Workers are taken out of the map under the lock, so receive can no longer post to them.
        // They are finished outside the lock, so the receive loop is not held while they drain.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (wanted.count(it->first) != 0) {
                ++it;
                continue;
            }
            removed.push_back(std::move(it->second));
            it = workers_.erase(it);
        }
        for (const auto &entry : wanted)
            if (workers_.count(entry.first) == 0) workers_[entry.first].reset(new device_worker);
    }
    // What waits for a removed device is answered (it is unknown now).
    for (auto &worker : removed)
        worker->finish();
    return changes;
}

std::vector<uint8_t> adapter_server::answer(uint32_t connection_id, const std::vector<uint8_t> &message) {
    header_t header{};
    // A message that does not decode, or that has another protocol version, gets no reply at all,
    // only a log line.
    if (!decode_header(message, &header) || header.version != protocol_version) {
        adapter_log("client %u: message of %zu bytes ignored", connection_id, message.size());
        return {};
    }
    const uint32_t serial = header.serial;
    switch (header.type) {
    case open_device_type: {
        std::string why;
        // A connection holds one opened serial, so a second open on it replaces the first in
        // sessions_. A failed open leaves any earlier session as it was.
        bool opened = devices_.open(serial, &why);
        if (opened) {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_[connection_id] = serial;
        }
        adapter_log("client %u: open device %X: %s", connection_id, serial, opened ? "ok" : why.c_str());
        return encode_open_reply(serial, opened);
    }
    case close_device_type: {
        // Close drops the connection's session whatever serial it names, and it is always
        // answered.
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions_.erase(connection_id);
        adapter_log("client %u: close device %X", connection_id, serial);
        return encode_close(serial);
    }
    case device_request_type: {
        device_request_t request{};
        if (!decode_device_request(message, &request)) return {};
        bool session;
        {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            auto it = sessions_.find(connection_id);
            // The request counts only when this connection's open was for this very serial.
            // Otherwise the device is not touched and the reply carries result_nodevice.
            session = it != sessions_.end() && it->second == serial;
        }
        // The reply buffer is the requested length capped at 255 and filled with zeros, so asking
        // for 300 bytes gives 255.
        const size_t response_len = std::min<uint32_t>(request.response_length, 255);
        std::vector<uint8_t> payload(request.payload, request.payload + request.payload_size);
        std::vector<uint8_t> response(response_len, 0);
        const auto start = std::chrono::steady_clock::now();
        int rc = session ? devices_.request(serial, request.code, payload, &response) : result_nodevice;
        // Latency is recorded for every decoded request, the result_nodevice ones included, timed
        // from just before the device call.
        if (metrics_ != nullptr)
            metrics_->request_done(
                serial, rc, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return encode_device_reply(serial, rc, response);
    }
    default:
        adapter_log("client %u: unknown message type %u ignored", connection_id, header.type);
        return {};
    }
}

void adapter_server::receive(uint32_t connection_id, std::vector<uint8_t> message) {
    header_t header{};
    // Only opens and device requests go to a worker; close and any other type are answered on the
    // receive loop.
    const bool for_device = decode_header(message, &header) && header.version == protocol_version &&
                            (header.type == open_device_type || header.type == device_request_type);
    bool has_worker = false, queued = false;
    if (for_device) {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        auto worker = workers_.find(header.serial);
        has_worker = worker != workers_.end();
        if (has_worker)
            queued = worker->second->post([this, connection_id, message] {
                if (!reply(connection_id, answer(connection_id, message))) {
                    // The link ended while the job waited: forget what it opened.
                    std::lock_guard<std::mutex> lock(sessions_mutex_);
                    sessions_.erase(connection_id);
                }
            });
    }
    if (!has_worker) {
        // Needs no device, or names one the adapter does not serve: answered at once.
        reply(connection_id, answer(connection_id, message));
        return;
    }
    // post returns false when max_waiting jobs already wait or when the worker is finishing or
    // stopping. The refusal is still answered: an open with a failed open, a request with
    // result_error and a zeroed buffer of the capped length. A request that does not decode gets
    // nothing.
    if (queued) return;
    adapter_log("client %u: device %X has too many requests waiting, refused", connection_id, header.serial);
    device_request_t request{};
    if (header.type == open_device_type)
        reply(connection_id, encode_open_reply(header.serial, false));
    else if (decode_device_request(message, &request))
        reply(connection_id,
              encode_device_reply(header.serial, result_error,
                                  std::vector<uint8_t>(std::min<uint32_t>(request.response_length, 255), 0)));
}

bool adapter_server::reply(uint32_t connection_id, const std::vector<uint8_t> &reply) {
    // An empty reply means the message is not answered. That is not a lost link, so it returns
    // true.
    if (reply.empty()) return true;
    try {
        // A client that does not read loses its link, and holds up nothing.
        node_->post_data(connection_id, reply);
        return true;
    } catch (const std::exception &e) {
        adapter_log("client %u: reply not sent: %s", connection_id, e.what());
        return false;
    }
}

void adapter_server::on_report(const std::string &line) { adapter_log("%s", line.c_str()); }

// One audit line per remote administration request: who asked, from where,
// what about which user, and how it ended. Keys never appear.
void adapter_server::on_admin(const veska::Veska::admin_event &event) {
    // An empty requester id prints as "(unknown)". The space before the user appears only when a
    // user is named, so an action without a user reads "ACTION: RESULT".
    adapter_log("audit: user %s from %s: %s%s%s: %s",
                event.requester_id.empty() ? "(unknown)" : event.requester_id.c_str(),
                event.requester_address.c_str(), event.action.c_str(), event.user.empty() ? "" : " ",
                event.user.c_str(), event.result.c_str());
}

void adapter_server::on_accepted(uint32_t connection_id, int version, const std::string &user_name) {
    adapter_log("client %u: link v%d, user %s", connection_id, version, user_name.c_str());
}

void adapter_server::on_disconnect(uint32_t connection_id) {
    {
        // The connection's opened serial is forgotten, so device requests from that connection
        // would need a new open.
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions_.erase(connection_id);
    }
    adapter_log("client %u: disconnected", connection_id);
}
