// The node's plumbing behind veska/veska.h: the packet types, the key
// database's set-up and the answers to remote administration requests.
#pragma once

#include "veska/veska.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

struct sqlite3;

namespace veska {

// Packet types; the value travels as one byte.
enum link_pkt : uint8_t {
    PacketData = 0,
    PacketInitRequest = 1,
    PacketInitReply = 2,
    PacketInitConfirm = 3,
    PacketAckSuccess = 4,
    PacketAckFailure = 5,
    PacketAddUser = 6,
    PacketDelUser = 7,
    PacketChangeKey = 8,
    PacketListUsers = 9,
    PacketSetMaster = 10,
    PacketCloseRequest = 254
};

// One received packet.
struct message_t {
    link_pkt type = PacketData;
    std::vector<uint8_t> data;
};

// A discovery datagram and its sender's IPv4 address; empty elsewhere.
struct bcast_data_t {
    std::vector<uint8_t> data;
    std::string addr;
};

// Creates the Users table and its triggers on db and inserts users in one
// transaction. Throws std::runtime_error.
void init_db(sqlite3 *db, const std::vector<user_t> &users);

// Upper-case hex, bytes separated by one space.
std::string hex_encode(const uint8_t *data, size_t size);
std::string hex_encode(const std::string &data);
std::string hex_encode(const std::vector<uint8_t> &data);
// Makes *s exactly the first n bytes of source.
void string_set(std::string *s, const char *source, int n);
void string_set(std::string *s, const unsigned char *source, int n);

// Answers to the peer's administration requests, called by the receive
// thread with the request's payload; they never throw.
message_t on_add_user_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
message_t on_del_user_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
message_t on_change_key_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
message_t on_set_master_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
message_t on_list_users_remote(uint32_t conn_id, Veska &node, std::vector<uint8_t> &data);
// A failure answer carrying text (its bytes only, no length or terminator).
message_t ack_failure_from(const std::string &text);
// The failure answer's text, the whole payload, as a std::runtime_error.
std::exception_ptr exception_from_reply(const std::vector<uint8_t> &data);
// The users of a list answer (177-byte records); throws on any other length.
std::vector<user_t> users_from_list_answer(const std::vector<uint8_t> &reply);

} // namespace veska
