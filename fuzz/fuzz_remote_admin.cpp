// Remote administration payloads. Requests: each handler answers the input
// as a payload arriving on a link from the node's master (a real link
// between two nodes on loopback). Answers: the list answer's records and a
// failure answer's text. The first byte chooses the request or answer.
#include "node_internal.h"
#include "support/private_network.h"

#include <veska/veska.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace veska;

namespace {

Veska *server;
Veska *client;
uint32_t master_link; // the server's id of the link the client opened

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_private_network();
    server = new Veska("", true);
    server->connect();
    client = new Veska("", false);
    if (client->connect("127.0.0.1") == 0) abort();
    for (int i = 0; i < 500 && server->list_connections().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    master_link = server->list_connections().at(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> payload(data + 1, data + size);
    switch (data[0] % 7) {
    case 0:
        on_add_user_remote(master_link, *server, payload);
        break;
    case 1:
        on_del_user_remote(master_link, *server, payload);
        break;
    case 2:
        on_change_key_remote(master_link, *server, payload);
        break;
    case 3:
        on_set_master_remote(master_link, *server, payload);
        break;
    case 4:
        on_list_users_remote(master_link, *server, payload);
        break;
    case 5:
        try {
            users_from_list_answer(payload);
        } catch (const std::exception &) {
        }
        break;
    default:
        try {
            std::rethrow_exception(exception_from_reply(payload));
        } catch (const std::exception &) {
        }
        break;
    }
    return 0;
}
