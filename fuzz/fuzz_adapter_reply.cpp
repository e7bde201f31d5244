// An adapter's reply to a waiting device request. A fake adapter (a real
// secure link server node) answers each request with the input, then with a
// well-formed reply, so that a dropped input never leaves the request waiting
// its 30 s; the device is reopened whenever a reply has ended it. The first
// byte is the response length the request expects; the input's version field
// is set to 2, since a reply of another version is dropped unread.
#include "fake_adapter.h"
#include "lirp/lirp.h"
#include "support/private_network.h"
#include "tovix.h"

#include <memory>
#include <mutex>

namespace {

std::mutex reply_mutex;
std::vector<uint8_t> next_reply;
FakeAdapter *adapter;
lirp_device_t *device;

std::vector<std::vector<uint8_t>> respond(uint32_t id, const std::vector<uint8_t> &message) {
    if (type_of(message) == adapter_messages::device_request_type) {
        std::vector<std::vector<uint8_t>> replies = FakeAdapter::standard_reply(id, message);
        std::lock_guard<std::mutex> lock(reply_mutex);
        replies.insert(replies.begin(), next_reply);
        return replies;
    }
    return FakeAdapter::standard_reply(id, message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Port 49150 stays private to this process.
    enter_private_network();
    adapter = new FakeAdapter;
    adapter->set_responder(respond);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(reply_mutex);
        next_reply.assign(data + 1, data + size);
        if (next_reply.size() < 4) next_reply.resize(4);
        adapter_messages::put_be32(&next_reply[adapter_messages::version_offset],
                                   adapter_messages::protocol_version);
    }
    if (device == nullptr) device = lirp_device_create("ze-mra://127.0.0.1/1");
    if (device == nullptr) return 0;
    uint8_t response[255];
    const uint8_t request[3] = {1, 2, 3};
    int result = lirp_device_send_request(device, "gcha", request, sizeof request, response, data[0]);
    if (result == result_nodevice || result == result_timeout) {
        // The reply ended the device: the next input opens it again.
        lirp_device_destroy(&device);
        device = nullptr;
    }
    return 0;
}
