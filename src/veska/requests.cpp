// Handlers of request packets received on a link. The remote user
// administration requests (PacketAddUser to PacketSetMaster) register here;
// a request without a handler is answered with PacketAckFailure.
#include "connection.h"

namespace veska {

request_handler_t request_handler(link_pkt type) {
    switch (type) {
    default:
        return nullptr;
    }
}

} // namespace veska
