// The link to network adapters: the process-wide client node
// (VeskaWrapperSingleton) and, per open device, the link connection
// (ConnectionDuctTape) that turns the node's callbacks into a blocking
// request with a reply limit.
#include "net/adapter_link.h"

#include "logging/log.h"
#include "net/adapter_messages.h"
#include "net/link_failure.h"
#include "net/link_log.h"

#include <veska/veska.h>

#include <cstring>
#include <exception>

namespace {

const char client_name[] = "root-user";

} // namespace

VeskaWrapperSingleton &VeskaWrapperSingleton::instance() {
    // Never destroyed: the node's receive threads may call back while the process exits.
    static VeskaWrapperSingleton &wrapper = *new VeskaWrapperSingleton();
    return wrapper;
}

VeskaWrapperSingleton::VeskaWrapperSingleton() {
    tovix_connect_link_log();
    node_ = std::make_unique<veska::Veska>("", false);
    // The client identity is the built-in "root-user" with its key setting.
    veska::user_id_t uid{};
    memcpy(uid.data(), client_name, strlen(client_name));
    veska::aes_key_t key{};
    for (const veska::user_t &user : veska::predefined_users)
        if (user.uid == uid) key = user.key;
    node_->add_user_local(client_name, key, uid);
    node_->set_master_local(uid);
    node_->set_handler([this](uint32_t connection_id, std::vector<uint8_t> bytes) {
        on_veska_data_received(connection_id, std::move(bytes));
    });
    node_->set_discnotify([this](uint32_t connection_id) { on_veska_disconnect(connection_id); });
}

std::shared_ptr<ConnectionDuctTape>
VeskaWrapperSingleton::connect(const char *host, std::chrono::milliseconds limit, veska::link_choice choice) {
    // Resolving, connecting and the handshake run without our table lock:
    // a silent adapter stalls only this open.
    std::exception_ptr connect_failure;
    uint32_t id = 0;
    try {
        id = node_->connect(host, choice, &connect_failure, static_cast<unsigned>(limit.count()));
    } catch (...) {
        connect_failure = std::current_exception();
    }
    if (id == 0) throw LinkFailure(link_failure_cause(host, choice, connect_failure));
    std::string failure;
    try {
        veska::Veska *node = node_.get();
        // Dropping the last reference ends the link, once it is listed.
        std::shared_ptr<ConnectionDuctTape> connection(new ConnectionDuctTape(node, id),
                                                       [node](ConnectionDuctTape *c) {
                                                           uint32_t dropped = c->connection_id_;
                                                           bool listed = c->listed_;
                                                           delete c;
                                                           if (listed) node->disconnect(dropped);
                                                       });
        std::lock_guard<std::shared_mutex> lock(table_mutex_);
        table_[id] = connection;
        connection->listed_ = true;
        return connection;
    } catch (const std::exception &e) {
        failure = e.what();
        // Falls through: the node's disconnect notifies us, which takes
        // table_mutex_, so it runs after the lock is released.
    }
    node_->disconnect(id);
    throw std::runtime_error("can't list the link connection to the adapter: " + failure);
}

std::shared_ptr<ConnectionDuctTape> VeskaWrapperSingleton::find_connection(uint32_t connection_id) {
    std::shared_lock<std::shared_mutex> lock(table_mutex_);
    auto it = table_.find(connection_id);
    return it == table_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ConnectionDuctTape> VeskaWrapperSingleton::remove_connection(uint32_t connection_id) {
    std::lock_guard<std::shared_mutex> lock(table_mutex_);
    auto it = table_.find(connection_id);
    if (it == table_.end()) return nullptr;
    std::shared_ptr<ConnectionDuctTape> connection = it->second.lock();
    table_.erase(it);
    return connection;
}

void VeskaWrapperSingleton::on_veska_data_received(uint32_t connection_id, std::vector<uint8_t> bytes) {
    TLOG_D("data received from %d:", static_cast<int>(connection_id));
    if (bytes.size() < 4) {
        TLOG_E("message is %zu bytes long - we need the command code at least", bytes.size());
        return;
    }
    const uint32_t version = adapter_messages::decode_version(bytes);
    if (version != adapter_messages::protocol_version) {
        TLOG_E("%u protocol is not compatible with this implementation - only %u protocol is supported",
               version, adapter_messages::protocol_version);
        return;
    }
    std::shared_ptr<ConnectionDuctTape> connection = find_connection(connection_id);
    if (connection == nullptr) return;
    std::string mismatch;
    {
        std::lock_guard<std::mutex> object_lock(connection->mutex_);
        if (connection->waiting_ == nullptr || connection->reply_ready_)
            mismatch = "no request is waiting for it";
        else
            mismatch = (*connection->waiting_)(bytes);
        if (mismatch.empty()) {
            connection->reply_ = std::move(bytes);
            connection->reply_ready_ = true;
        }
    }
    // Woken after the unlock, the waiter does not block again on the mutex;
    // our reference keeps the condition alive.
    if (mismatch.empty())
        connection->condition_.notify_all();
    else
        TLOG_W("reply from %d dropped: %s", static_cast<int>(connection_id), mismatch.c_str());
    // connection is released here, after every lock.
}

void VeskaWrapperSingleton::on_veska_disconnect(uint32_t connection_id) {
    TLOG_D("disconnect event received for %d:", static_cast<int>(connection_id));
    // Released after the unlock: the last reference disconnects the id again,
    // which calls back here.
    std::shared_ptr<ConnectionDuctTape> connection = remove_connection(connection_id);
    if (connection == nullptr) return;
    TLOG_D("cleaning up connection for %d", static_cast<int>(connection_id));
    {
        std::lock_guard<std::mutex> object_lock(connection->mutex_);
        connection->connection_lost_ = true;
    }
    connection->condition_.notify_all();
}

std::vector<uint8_t> ConnectionDuctTape::send_request_and_wait_response(const std::vector<uint8_t> &message,
                                                                        const reply_matcher_t &matches,
                                                                        std::chrono::milliseconds limit) {
    const int id = static_cast<int>(connection_id_);
    TLOG_D("sending request to %d...", id);
    std::unique_lock<std::mutex> lock(mutex_);
    if (connection_lost_) {
        lock.unlock();
        TLOG_E("can't send request to %d due to connection loss!", id);
        throw ConnectionLost();
    }
    // Registered before the send, so that a quick reply finds its request;
    // whatever way this call ends, no request waits afterwards.
    reply_ready_ = false;
    reply_.clear();
    waiting_ = &matches;
    struct end_wait {
        ConnectionDuctTape &self;
        std::unique_lock<std::mutex> &lock;
        ~end_wait() {
            if (!lock.owns_lock()) lock.lock();
            self.waiting_ = nullptr;
            self.reply_ready_ = false;
        }
    } ending{*this, lock};
    lock.unlock();
    // The send runs without the object's lock: a reply delivery never waits for it.
    adaptive_wait_send(node_, connection_id_, message, 10);
    TLOG_D("request has been successfully sent to %d!", id);
    TLOG_D("waiting for response from %d...", id);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    lock.lock();
    for (;;) {
        if (connection_lost_) break;
        if (reply_ready_) {
            std::vector<uint8_t> reply = std::move(reply_);
            lock.unlock();
            TLOG_D("response has been successfully received from %d!", id);
            return reply;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lock.unlock();
            TLOG_E("no response from %d within %lld ms, ending the connection", id,
                   static_cast<long long>(limit.count()));
            // The link is ended all the same, so the adapter is not left working on a request nobody awaits.
            disconnect();
            throw ReplyTimeout();
        }
        condition_.wait_until(lock, deadline);
    }
    lock.unlock();
    TLOG_E("can't receive response from %d due to connection loss!", id);
    throw ConnectionLost();
}

void ConnectionDuctTape::disconnect() {
    const int id = static_cast<int>(connection_id_);
    TLOG_D("performing client-initiated disconnect for %d...", id);
    bool lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost = connection_lost_;
    }
    if (lost) {
        TLOG_D("connection has already been lost for %d!", id);
        return;
    }
    node_->disconnect(connection_id_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return connection_lost_; });
    }
    TLOG_D("client-initiated disconnect for %d has been successfully completed!", id);
}

void adaptive_wait_send(veska::Veska *node, uint32_t connection_id, std::vector<uint8_t> message,
                        unsigned long limit) {
    if (limit <= 2) throw std::runtime_error("send limit too small");
    unsigned long pause = 2;
    unsigned long total = 0;
    for (;;) {
        try {
            node->send_data(connection_id, message);
            return;
        } catch (const std::exception &e) {
            TLOG_E("Can't send data: %s", e.what());
        }
        veska::sleep_ms(pause);
        pause = pause * 3 / 2;
        total += pause;
        if (total + pause >= limit) throw std::runtime_error("can't send data");
    }
}
