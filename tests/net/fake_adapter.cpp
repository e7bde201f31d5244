#include "fake_adapter.h"

#include "net/adapter_messages.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// The node's handlers are plain functions.
std::atomic<FakeAdapter *> current{nullptr};
} // namespace

uint32_t be32(const std::vector<uint8_t> &bytes, size_t offset) { return adapter_protocol::get_be32(&bytes[offset]); }

bool wait_for_listener() {
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(veska::node_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

FakeAdapter::FakeAdapter() : node_(new veska::Veska("", true, false)), responder_(standard_reply) {
    current = this;
    node_->set_handler(on_data);
    node_->set_discnotify(on_disconnect);
    // Other loopback addresses stay free for the tests' own listeners.
    node_->set_listen_address("127.0.0.1");
    node_->connect();
    wait_for_listener();
}

FakeAdapter::~FakeAdapter() {
    // The node's threads end with it; only then may the handlers lose us.
    delete node_;
    current = nullptr;
}

void FakeAdapter::set_responder(responder_t responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<received_message> FakeAdapter::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<uint32_t> FakeAdapter::disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
}

bool FakeAdapter::wait_for_type(uint32_t type) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        for (const auto &m : received_)
            if (m.bytes.size() >= 8 && be32(m.bytes, 4) == type) return true;
        return false;
    });
}

bool FakeAdapter::wait_for_disconnects(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return disconnects_.size() >= count; });
}

std::vector<uint8_t> FakeAdapter::reply(uint32_t serial, int32_t result, const std::vector<uint8_t> &response) {
    std::vector<uint8_t> out = adapter_protocol::message(adapter_protocol::kDeviceReply, serial, 28 + response.size());
    adapter_protocol::put_be32(&out[24], static_cast<uint32_t>(result));
    std::copy(response.begin(), response.end(), out.begin() + 28);
    return out;
}

std::vector<std::vector<uint8_t>> FakeAdapter::standard_reply(uint32_t, const std::vector<uint8_t> &message) {
    uint32_t type = be32(message, 4), serial = be32(message, 12);
    if (type == 1) {
        std::vector<uint8_t> out = reply(serial, 1, {});
        adapter_protocol::put_be32(&out[4], adapter_protocol::kOpenDevice);
        return {out};
    }
    if (type == 2) return {std::vector<uint8_t>(message.begin(), message.begin() + 24)};
    // A device request: the response bytes name the serial number.
    std::vector<uint8_t> response(be32(message, 28), static_cast<uint8_t>(serial));
    return {reply(serial, 0, response)};
}

void FakeAdapter::on_data(uint32_t id, std::vector<uint8_t> bytes) {
    FakeAdapter *self = current;
    if (self == nullptr) return;
    responder_t responder;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->received_.push_back({id, bytes});
        responder = self->responder_;
        self->changed_.notify_all();
    }
    for (const auto &out : responder(id, bytes)) {
        try {
            self->node_->send_data(id, out);
        } catch (const std::exception &) {
        }
    }
}

void FakeAdapter::on_disconnect(uint32_t id) {
    FakeAdapter *self = current;
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->disconnects_.push_back(id);
    self->changed_.notify_all();
}
