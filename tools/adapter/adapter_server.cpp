#include "adapter_server.h"

#include "adapter_log.h"
#include "net/adapter_messages.h"

#include <veska/veska.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

using namespace adapter_messages;

std::atomic<adapter_server *> running_server{nullptr}; // the node's handlers are plain functions

} // namespace

adapter_server::adapter_server(const std::string &keyfile, adapter_devices &devices)
    : devices_(devices), node_(new veska::Veska(keyfile, true, false)) {
    running_server = this;
    node_->set_handler(&adapter_server::on_data);
    node_->set_discnotify(&adapter_server::on_disconnect);
    node_->set_refused_handler(&adapter_server::on_refused);
    node_->set_admin_handler(&adapter_server::on_admin);
}

adapter_server::~adapter_server() {
    // Returns once no handler runs; until then node_ and this stay valid.
    delete node_;
    running_server = nullptr;
    devices_.close_all();
}

void adapter_server::set_listen_address(const std::string &address) { node_->set_listen_address(address); }

void adapter_server::start() { node_->connect(); }

int adapter_server::port() const { return node_->port(); }

std::string adapter_server::listen_failure() const { return node_->listen_failure(); }

link_counts adapter_server::links() const {
    link_counts counts;
    // Every link speaks version 1 of the link protocol.
    counts.open_by_version[1] = node_->list_connections().size();
    counts.handshakes_in_progress = node_->handshakes_in_progress();
    counts.handshakes_failed = node_->handshakes_failed();
    return counts;
}

std::vector<uint8_t> adapter_server::answer(uint32_t connection_id, const std::vector<uint8_t> &message) {
    header_t header{};
    if (!decode_header(message, &header) || header.version != protocol_version) {
        adapter_log("client %u: message of %zu bytes ignored", connection_id, message.size());
        return {};
    }
    const uint32_t serial = header.serial;
    switch (header.type) {
    case open_device_type: {
        bool opened = devices_.open(serial);
        if (opened) {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_[connection_id] = serial;
        }
        if (opened && metrics_ != nullptr) metrics_->device_state(serial, "open");
        adapter_log("client %u: open device %X: %s", connection_id, serial,
                    opened                   ? "ok"
                    : devices_.known(serial) ? "cannot open"
                                             : "unknown");
        return encode_open_reply(serial, opened);
    }
    case close_device_type: {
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
            session = it != sessions_.end() && it->second == serial;
        }
        const size_t response_len = std::min<uint32_t>(request.response_length, 255);
        std::vector<uint8_t> payload(request.payload, request.payload + request.payload_size);
        std::vector<uint8_t> response(response_len, 0);
        const auto start = std::chrono::steady_clock::now();
        int rc = session ? devices_.request(serial, request.code, payload, &response) : result_nodevice;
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

void adapter_server::on_data(uint32_t connection_id, std::vector<uint8_t> bytes) {
    adapter_server *server = running_server;
    if (server == nullptr) return;
    std::vector<uint8_t> reply = server->answer(connection_id, bytes);
    if (reply.empty()) return;
    try {
        server->node_->send_data(connection_id, reply);
    } catch (const std::exception &e) {
        adapter_log("client %u: reply not sent: %s", connection_id, e.what());
    }
}

void adapter_server::on_refused(const std::string &peer_address, const std::string &reason) {
    adapter_log("client %s: link refused: %s", peer_address.c_str(), reason.c_str());
    adapter_server *server = running_server;
    if (server != nullptr && server->metrics_ != nullptr) server->metrics_->link_refused(reason);
}

// One audit line per remote administration request: who asked, from where,
// what about which user, and how it ended. Keys never appear.
void adapter_server::on_admin(const veska::Veska::admin_event &event) {
    adapter_log("audit: user %s from %s: %s%s%s: %s",
                event.requester_id.empty() ? "(unknown)" : event.requester_id.c_str(),
                event.requester_address.c_str(), event.action.c_str(), event.user.empty() ? "" : " ",
                event.user.c_str(), event.result.c_str());
}

void adapter_server::on_disconnect(uint32_t connection_id) {
    adapter_server *server = running_server;
    if (server == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(server->sessions_mutex_);
        server->sessions_.erase(connection_id);
    }
    adapter_log("client %u: disconnected", connection_id);
}
