/*
 * Runs a link server node inside the test process that records every message and disconnect it
 * gets and answers each message with a replaceable responder. The node's handlers are static
 * functions that reach the instance through the atomic current pointer. The constructor sets that
 * pointer, so the newest instance takes over the handlers, and the destructor clears it only after
 * the node is deleted. Received messages, disconnects and the responder all sit under mutex_, and
 * changed_ wakes the waiting methods whenever a message or a disconnect is recorded.
 */
#include "fake_adapter.h"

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

using namespace adapter_messages;

uint32_t type_of(const std::vector<uint8_t> &message) {
    header_t header{};
    decode_header(message, &header);
    return header.type;
}

uint32_t serial_of(const std::vector<uint8_t> &message) {
    header_t header{};
    decode_header(message, &header);
    return header.serial;
}

uint32_t response_length_of(const std::vector<uint8_t> &request) {
    device_request_t decoded{};
    decode_device_request(request, &decoded);
    return decoded.response_length;
}

// Tries to connect every 10 ms, up to 500 times, so it gives up after about five seconds. Each try
// uses a fresh socket, which is closed whether or not it connected.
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

// The handlers and the listen address are set before connect is called, and the constructor then
// waits until the port accepts.
FakeAdapter::FakeAdapter() : node_(new veska::Veska("", true)), responder_(standard_reply) {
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

// Returns a copy, so a caller can read it while new messages keep arriving.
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
    // The predicate scans every message received so far, so a message that came before the call
    // also counts. False means five seconds passed without one.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        for (const auto &m : received_)
            if (type_of(m.bytes) == type) return true;
        return false;
    });
}

bool FakeAdapter::wait_for_disconnects(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return disconnects_.size() >= count; });
}

std::vector<uint8_t> FakeAdapter::reply(uint32_t serial, int32_t result,
                                        const std::vector<uint8_t> &response) {
    return encode_device_reply(serial, result, response);
}

std::vector<std::vector<uint8_t>> FakeAdapter::standard_reply(uint32_t, const std::vector<uint8_t> &message) {
    const uint32_t type = type_of(message), serial = serial_of(message);
    if (type == open_device_type) return {encode_open_reply(serial, true)};
    if (type == close_device_type) return {encode_close(serial)};
    // A device request: the response bytes name the serial number.
    std::vector<uint8_t> response(response_length_of(message), static_cast<uint8_t>(serial));
    return {reply(serial, 0, response)};
}

void FakeAdapter::on_data(uint32_t id, std::vector<uint8_t> bytes) {
    FakeAdapter *self = current;
    if (self == nullptr) return;
    // The responder is copied under the lock and called after the lock is released. A
    // set_responder call during a reply therefore leaves the call in progress unchanged, and a
    // responder may call received() without deadlocking on mutex_.
    responder_t responder;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->received_.push_back({id, bytes});
        responder = self->responder_;
        self->changed_.notify_all();
    }
    // Each returned message is sent in order on the connection it answers. A failed send is
    // dropped and the remaining messages still go.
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
