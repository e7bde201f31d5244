// Remote user administration: requests to the peer's key database (client
// side) and the answers to the peer's requests (handlers).
//
// Payloads: add 144 (name field 128, key 16), delete 32 (id), change key 48
// (id, key), set master 32 (id), list 0. A list answer is a run of 177-byte
// records: id 32, name field 128, key 16, role 1. A failure answer carries
// its text's bytes, nothing else.
#include "connection.h"
#include "logging/hex_text.h"
#include "node_state.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <uuid/uuid.h>

namespace veska {

namespace {

constexpr size_t name_field_size = 128;
constexpr size_t id_size = std::tuple_size<user_id_t>::value;
constexpr size_t key_size = std::tuple_size<aes_key_t>::value;
constexpr size_t add_size = name_field_size + key_size;
constexpr size_t change_key_size = id_size + key_size;
constexpr size_t record_size = id_size + name_field_size + key_size + 1;

const char refusal[] = "access denied: only this node's master may administer its users";

// The name's bytes, zero-filled to the field's size (no terminator when it fills it).
void put_name(uint8_t *field, const std::string &name) {
    memcpy(field, name.data(), std::min(name.size(), name_field_size));
}

std::string get_name(const uint8_t *field) {
    const void *end = memchr(field, 0, name_field_size);
    size_t length =
        end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - field) : name_field_size;
    return std::string(reinterpret_cast<const char *>(field), length);
}

template <size_t N> std::array<uint8_t, N> get_bytes(const uint8_t *from) {
    std::array<uint8_t, N> out;
    memcpy(out.data(), from, N);
    return out;
}

std::exception_ptr malformed_reply() {
    return std::make_exception_ptr(std::runtime_error("mailformed reply received"));
}

// The answer to one request: refused unless it comes from this node's master
// on a link this node accepted, and unless the payload has its exact length;
// otherwise apply's result, or the failure it throws. Every answer is
// reported to the node's admin handler as what was asked about which user.
template <class Apply>
message_t answer(uint32_t conn_id, Veska &node, const std::vector<uint8_t> &data, size_t length,
                 const char *action, const std::string &user, Apply apply) {
    std::string result = "ok";
    message_t reply;
    try {
        const std::string refused = node.administration_refusal(conn_id);
        if (!refused.empty()) {
            result = refused;
        } else if (data.size() != length) {
            result = "incorrect message length";
        } else {
            reply.type = PacketAckSuccess;
            reply.data = apply();
        }
    } catch (const std::runtime_error &e) {
        result = e.what();
    } catch (...) {
        result = "unknow generic error";
    }
    if (result != "ok") reply = ack_failure_from(result);
    node.report_admin(conn_id, action, user, result);
    return reply;
}

// The user a request names by id, for the report; empty when it has none.
std::string requested_id(const std::vector<uint8_t> &data) {
    return data.size() >= id_size ? tovix::hex_text(data.data(), id_size) : std::string();
}

// The callbacks of a request whose answer carries no value; each holds the
// promise, which lives until both are gone.
std::pair<ack_callback_t, ack_callback_t> void_callbacks(std::future<void> &future) {
    auto promise = std::make_shared<std::promise<void>>();
    future = promise->get_future();
    return {[promise](std::vector<uint8_t>) { promise->set_value(); },
            [promise](std::vector<uint8_t> reply) { promise->set_exception(exception_from_reply(reply)); }};
}

} // namespace

message_t ack_failure_from(const std::string &text) {
    message_t failure;
    failure.type = PacketAckFailure;
    failure.data.assign(text.begin(), text.end());
    return failure;
}

std::vector<user_t> users_from_list_answer(const std::vector<uint8_t> &reply) {
    if (reply.size() % record_size != 0) std::rethrow_exception(malformed_reply());
    std::vector<user_t> users;
    for (size_t at = 0; at < reply.size(); at += record_size) {
        const uint8_t *record = reply.data() + at;
        user_t user;
        user.uid = get_bytes<id_size>(record);
        user.name = get_name(record + id_size);
        user.key = get_bytes<key_size>(record + id_size + name_field_size);
        user.role = record[record_size - 1];
        users.push_back(std::move(user));
    }
    return users;
}

std::exception_ptr exception_from_reply(const std::vector<uint8_t> &data) {
    return std::make_exception_ptr(std::runtime_error(std::string(data.begin(), data.end())));
}

std::string Veska::administration_refusal(uint32_t conn_id) {
    std::string why = settings().administration_refusal;
    user_id_t peer;
    std::string address;
    {
        std::lock_guard<std::shared_mutex> lock(state->table_mutex);
        auto it = state->connections.find(conn_id);
        if (it == state->connections.end() || it->second->link->inits_connect) return refusal;
        peer = it->second->link->peer_uid;
        address = it->second->link->sock->peer_address();
    }
    if (why.empty()) {
        // A node without a master has no one to serve.
        user_t master = get_master();
        if (master.role != role_master || master.uid != peer) why = refusal;
    }
    if (!why.empty()) state->reports.count("refused", "remote administration request", address, why);
    return why;
}

void Veska::report_admin(uint32_t conn_id, const std::string &action, const std::string &user,
                         const std::string &result) {
    std::shared_ptr<const admin_handler_t> report = state->on_admin.get();
    if (report == nullptr) return;
    admin_event event{"", "(unknown address)", action, user, result};
    {
        std::shared_lock<std::shared_mutex> lock(state->table_mutex);
        auto it = state->connections.find(conn_id);
        if (it != state->connections.end()) {
            const user_id_t &peer = it->second->link->peer_uid;
            event.requester_id = tovix::hex_text(peer.data(), peer.size());
            event.requester_address = it->second->link->sock->peer_address();
        }
    }
    (*report)(event);
}

void Veska::send_request(uint32_t conn_id, link_pkt type, std::vector<uint8_t> payload,
                         const std::function<void(std::vector<uint8_t>)> &on_success,
                         const std::function<void(std::vector<uint8_t>)> &on_failure) {
    std::unique_ptr<Connection> connection = share_connection(conn_id);
    if (connection == nullptr) throw std::runtime_error("Connection not found");
    connection->send_packet_ack(type, payload, on_success, on_failure);
}

std::future<user_id_t> Veska::add_user_remote(uint32_t conn_id, const std::string &name,
                                              const aes_key_t &key) {
    if (name.size() > name_field_size) throw std::runtime_error("Username is too long");
    std::vector<uint8_t> payload(add_size, 0);
    put_name(payload.data(), name);
    memcpy(payload.data() + name_field_size, key.data(), key_size);
    auto promise = std::make_shared<std::promise<user_id_t>>();
    std::future<user_id_t> future = promise->get_future();
    send_request(
        conn_id, PacketAddUser, std::move(payload),
        [promise](std::vector<uint8_t> reply) {
            // Never read past a short answer.
            if (reply.size() < id_size)
                promise->set_exception(malformed_reply());
            else
                promise->set_value(get_bytes<id_size>(reply.data()));
        },
        [promise](std::vector<uint8_t> reply) { promise->set_exception(exception_from_reply(reply)); });
    return future;
}

std::future<void> Veska::del_user_remote(uint32_t conn_id, const user_id_t &uid) {
    std::future<void> future;
    auto callbacks = void_callbacks(future);
    send_request(conn_id, PacketDelUser, std::vector<uint8_t>(uid.begin(), uid.end()), callbacks.first,
                 callbacks.second);
    return future;
}

std::future<void> Veska::change_key_remote(uint32_t conn_id, const user_id_t &uid, const aes_key_t &key) {
    std::vector<uint8_t> payload(uid.begin(), uid.end());
    payload.insert(payload.end(), key.begin(), key.end());
    std::future<void> future;
    auto callbacks = void_callbacks(future);
    send_request(conn_id, PacketChangeKey, std::move(payload), callbacks.first, callbacks.second);
    return future;
}

std::future<void> Veska::set_master_remote(uint32_t conn_id, const user_id_t &uid) {
    std::future<void> future;
    auto callbacks = void_callbacks(future);
    send_request(conn_id, PacketSetMaster, std::vector<uint8_t>(uid.begin(), uid.end()), callbacks.first,
                 callbacks.second);
    return future;
}

std::future<std::vector<user_t>> Veska::list_users_remote(uint32_t conn_id) {
    auto promise = std::make_shared<std::promise<std::vector<user_t>>>();
    std::future<std::vector<user_t>> future = promise->get_future();
    send_request(
        conn_id, PacketListUsers, std::vector<uint8_t>(),
        [promise](std::vector<uint8_t> reply) {
            try {
                promise->set_value(users_from_list_answer(reply));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        },
        [promise](std::vector<uint8_t> reply) { promise->set_exception(exception_from_reply(reply)); });
    return future;
}

message_t on_add_user_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data) {
    const std::string requested_name = data.size() == add_size ? get_name(data.data()) : std::string();
    return answer(conn_id, node, data, add_size, "add", requested_name, [&] {
        std::string name = get_name(data.data());
        aes_key_t key = get_bytes<key_size>(data.data() + name_field_size);
        // The explicit-id insert fails on a key or id already present; the
        // insert that skips such a row would answer with an id of no user.
        uuid_t uuid;
        uuid_generate_random(uuid);
        user_id_t uid = node.add_user_local(name, key, uuid_to_uid(uuid), role_user);
        return std::vector<uint8_t>(uid.begin(), uid.end());
    });
}

message_t on_del_user_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data) {
    return answer(conn_id, node, data, id_size, "delete", requested_id(data), [&] {
        user_id_t uid = get_bytes<id_size>(data.data());
        // Deleting the master would leave the node with no one to administer it.
        if (node.get_master().uid == uid) throw std::runtime_error("the node's master cannot be deleted");
        node.del_user_local(uid);
        return std::vector<uint8_t>();
    });
}

message_t on_change_key_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data) {
    return answer(conn_id, node, data, change_key_size, "change key", requested_id(data), [&] {
        node.change_key_local(get_bytes<id_size>(data.data()), get_bytes<key_size>(data.data() + id_size));
        return std::vector<uint8_t>();
    });
}

message_t on_set_master_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data) {
    return answer(conn_id, node, data, id_size, "set master", requested_id(data), [&] {
        user_id_t uid = get_bytes<id_size>(data.data());
        // A master the node does not hold would lock everyone out.
        if (node.list_users_local([&uid](user_t &user) { return user.uid == uid; }).empty())
            throw std::runtime_error("no such user");
        node.set_master_local(uid);
        return std::vector<uint8_t>();
    });
}

message_t on_list_users_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data) {
    return answer(conn_id, node, data, 0, "list", "", [&] {
        std::vector<user_t> users = node.list_users_local();
        std::vector<uint8_t> records(users.size() * record_size, 0);
        uint8_t *record = records.data();
        for (const user_t &user : users) {
            memcpy(record, user.uid.data(), id_size);
            // A longer name (from a file written elsewhere) is cut to the field.
            put_name(record + id_size, user.name);
            memcpy(record + id_size + name_field_size, user.key.data(), key_size);
            record[record_size - 1] = user.role;
            record += record_size;
        }
        return records;
    });
}

} // namespace veska
