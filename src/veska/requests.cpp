// Handlers of request packets received on a link. The remote user
// administration requests (PacketAddUser to PacketSetMaster) register here;
// a request without a handler is answered with PacketAckFailure.
#include "connection.h"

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

} // namespace veska
