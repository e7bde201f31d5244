// Requests and their answers, and the dispatch of received packets: data
// goes to the node, answers to the request that waits for them, and
// requests to their handler. The remote user administration requests
// (PacketAddUser to PacketSetMaster) have handlers; a request without one
// is answered with PacketAckFailure.
#include "connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <uuid/uuid.h>

namespace veska {

request_handler_t request_handler(link_pkt type) {
    switch (type) {
    case PacketAddUser:
        return on_add_user_remote;
    case PacketDelUser:
        return on_del_user_remote;
    case PacketChangeKey:
        return on_change_key_remote;
    case PacketListUsers:
        return on_list_users_remote;
    case PacketSetMaster:
        return on_set_master_remote;
    default:
        return nullptr;
    }
}

void Connection::send_packet_ack(link_pkt type, std::vector<uint8_t> &data, const ack_callback_t &on_success,
                                 const ack_callback_t &on_failure) {
    request_id_t request;
    {
        // A random id; drawn again in the unlikely case that a pending
        // request holds it, so no answer can reach the wrong request.
        std::lock_guard<std::mutex> lock(link->callbacks_mutex);
        do {
            uuid_t uuid;
            uuid_generate_random(uuid);
            memcpy(request.data(), uuid, request.size());
        } while (link->callbacks.count(request) != 0);
        link->callbacks.emplace(request, std::make_pair(on_success, on_failure));
    }
    data.insert(data.end(), request.begin(), request.end());
    send_packet(type, data);
}

void Connection::handle_packet(message_t packet) {
    switch (packet.type) {
    case PacketCloseRequest:
        throw std::runtime_error("Connection close request received");
    case PacketData:
        callback_data(std::move(packet.data));
        return;
    default:
        break;
    }

    std::vector<uint8_t> &data = packet.data;
    if (data.size() < std::tuple_size<request_id_t>::value)
        throw std::runtime_error("packet without request id");
    request_id_t request;
    std::copy(data.end() - request.size(), data.end(), request.begin());
    data.resize(data.size() - request.size());

    if (packet.type == PacketAckSuccess || packet.type == PacketAckFailure) {
        std::pair<ack_callback_t, ack_callback_t> pair;
        {
            std::lock_guard<std::mutex> lock(link->callbacks_mutex);
            auto it = link->callbacks.find(request);
            if (it == link->callbacks.end()) throw std::runtime_error("answer to an unknown request");
            pair = std::move(it->second);
            link->callbacks.erase(it);
        }
        // An empty callback throws std::bad_function_call, which ends the link.
        if (packet.type == PacketAckSuccess)
            pair.first(std::move(data));
        else
            pair.second(std::move(data));
        return;
    }

    message_t answer;
    if (request_handler_t handler = request_handler(packet.type))
        answer = handler(link->conn_id, *link->node, data);
    else
        answer.type = PacketAckFailure;
    answer.data.insert(answer.data.end(), request.begin(), request.end());
    if (answers_without_waiting)
        queue_packet(answer.type, std::move(answer.data));
    else
        send_packet(answer.type, std::move(answer.data));
}

} // namespace veska
