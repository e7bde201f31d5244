#include "adapter_server.h"

#include "net/adapter_messages.h"

#include <veska/veska.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

using namespace adapter_messages;

std::atomic<adapter_server *> running_server{nullptr}; // the node's handlers are plain functions

} // namespace

adapter_server::adapter_server(const std::string &keyfile, adapter_devices &devices, unsigned max_links,
                               veska::link_choice links)
    : devices_(devices), node_(new veska::Veska(keyfile, true, false)) {
    for (uint32_t serial : devices_.serials())
        workers_[serial].reset(new device_worker);
    running_server = this;
    node_->set_link_choice(links);
    veska::node_settings settings = node_->settings();
    if (max_links != 0) settings.max_links = max_links;
    if (keyfile.empty()) settings.administration_refusal = "remote administration needs a key file";
    node_->set_settings(settings);
    node_->set_handler(&adapter_server::on_data);
    node_->set_discnotify(&adapter_server::on_disconnect);
    node_->set_report_handler(&adapter_server::on_report);
    node_->set_accepted_handler(&adapter_server::on_accepted);
}

adapter_server::~adapter_server() {
    // A request in progress finishes and its reply goes out; the rest are dropped.
    for (auto &worker : workers_)
        worker.second->stop();
    // Returns once no handler runs; until then node_ and this stay valid.
    delete node_;
    running_server = nullptr;
    devices_.close_all();
}

void adapter_server::listen_on(const std::string &address) { node_->set_listen_address(address); }

void adapter_server::start() { node_->connect(); }

int adapter_server::port() const { return node_->port(); }

std::string adapter_server::listen_failure() const { return node_->listen_failure(); }

void adapter_server::set_idle_limit(unsigned seconds) { node_->set_idle_limit(seconds * 1000u); }

std::vector<uint8_t> adapter_server::answer(uint32_t connection_id, const std::vector<uint8_t> &message) {
    header_t header{};
    if (!decode_header(message, &header) || header.version != protocol_version) {
        printf("client %u: message of %zu bytes ignored\n", connection_id, message.size());
        return {};
    }
    const uint32_t serial = header.serial;
    switch (header.type) {
    case open_device_type: {
        std::string why;
        bool opened = devices_.open(serial, &why);
        if (opened) {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_[connection_id] = serial;
        }
        printf("client %u: open device %X: %s\n", connection_id, serial, opened ? "ok" : why.c_str());
        return encode_open_reply(serial, opened);
    }
    case close_device_type: {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions_.erase(connection_id);
        printf("client %u: close device %X\n", connection_id, serial);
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
        int rc = session ? devices_.request(serial, request.code, payload, &response) : result_nodevice;
        return encode_device_reply(serial, rc, response);
    }
    default:
        printf("client %u: unknown message type %u ignored\n", connection_id, header.type);
        return {};
    }
}

void adapter_server::receive(uint32_t connection_id, std::vector<uint8_t> message) {
    header_t header{};
    const bool for_device = decode_header(message, &header) && header.version == protocol_version &&
                            (header.type == open_device_type || header.type == device_request_type);
    auto worker = for_device ? workers_.find(header.serial) : workers_.end();
    if (worker == workers_.end()) {
        reply(connection_id, answer(connection_id, message));
        return;
    }
    const bool queued = worker->second->post([this, connection_id, message] {
        if (!reply(connection_id, answer(connection_id, message))) {
            // The link ended while the job waited: forget what it opened.
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_.erase(connection_id);
        }
        fflush(stdout);
    });
    if (queued) return;
    printf("client %u: device %X has too many requests waiting, refused\n", connection_id, header.serial);
    device_request_t request{};
    if (header.type == open_device_type)
        reply(connection_id, encode_open_reply(header.serial, false));
    else if (decode_device_request(message, &request))
        reply(connection_id,
              encode_device_reply(header.serial, result_error,
                                  std::vector<uint8_t>(std::min<uint32_t>(request.response_length, 255), 0)));
}

bool adapter_server::reply(uint32_t connection_id, const std::vector<uint8_t> &reply) {
    if (reply.empty()) return true;
    try {
        // A client that does not read loses its link, and holds up nothing.
        node_->post_data(connection_id, reply);
        return true;
    } catch (const std::exception &e) {
        printf("client %u: reply not sent: %s\n", connection_id, e.what());
        return false;
    }
}

void adapter_server::on_data(uint32_t connection_id, std::vector<uint8_t> bytes) {
    adapter_server *server = running_server;
    if (server == nullptr) return;
    server->receive(connection_id, std::move(bytes));
    fflush(stdout);
}

void adapter_server::on_report(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void adapter_server::on_accepted(uint32_t connection_id, int version, const std::string &user_name) {
    printf("client %u: link v%d, user %s\n", connection_id, version, user_name.c_str());
    fflush(stdout);
}

void adapter_server::on_disconnect(uint32_t connection_id) {
    adapter_server *server = running_server;
    if (server == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(server->sessions_mutex_);
        server->sessions_.erase(connection_id);
    }
    printf("client %u: disconnected\n", connection_id);
    fflush(stdout);
}
