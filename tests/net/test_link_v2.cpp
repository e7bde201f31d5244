// The second link version end to end: a recorded session replayed to the
// adapter, and both directions against an independent implementation (a
// Node.js peer on the npm package noise-handshake), so that no code of ours
// stands on both sides.
#include "adapter_server.h"
#include "logging/hex_text.h"
#include "net/adapter_messages.h"
#include "sim_servers.h"
#include "support/child_process.h"
#include "support/link_proxy.h"
#include "tovix.h"

#include <veska/veska.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace adapter_messages;
using bytes = std::vector<uint8_t>;

std::string hex(const bytes &data) { return tovix::hex_text(data.data(), data.size()); }

// Reads two hex digits at a time; an odd trailing character is ignored, and stoul throws on a pair
// that is not hex.
bytes from_hex(const std::string &text) {
    bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The messages that open device 5, set line A to module 1 channel 2 and read it.
const uint32_t serial = 5;
bytes set_line_a() {
    // A 16-byte payload starting 1, 2 with the rest zero, asking for no response bytes, whereas
    // get_line_a asks for 16.
    const uint8_t line[16] = {1, 2};
    return encode_device_request(serial, "scha", line, sizeof line, 0);
}
bytes get_line_a() { return encode_device_request(serial, "gcha", nullptr, 0, 16); }

// Replies to a client node, one at a time.
std::mutex replies_mutex;
std::condition_variable replies_cv;
// Filled by the node's reply handler on its own thread and drained by the test thread, both under
// replies_mutex.
std::deque<bytes> replies;
// The link id is ignored: each test here has only one link open at a time.
void on_reply(uint32_t, bytes data) {
    std::lock_guard<std::mutex> lock(replies_mutex);
    replies.push_back(std::move(data));
    replies_cv.notify_all();
}
bool next_reply(bytes &reply) {
    std::unique_lock<std::mutex> lock(replies_mutex);
    // The predicate covers replies that came before the wait started and also spurious wakeups;
    // after 10 s without a reply, false is returned instead of blocking.
    if (!replies_cv.wait_for(lock, std::chrono::seconds(10), [] { return !replies.empty(); })) return false;
    reply = replies.front();
    replies.pop_front();
    return true;
}

// Counts every line A setting the simulated device has received, so a replayed setting shows up as
// one more.
size_t line_a_settings(tovix_sim::PtyServer &sim) {
    return sim.with_device(
        [](tovix_sim::Device &d) { return std::count(d.codes.begin(), d.codes.end(), "scha"); });
}

// A client sets line A through a recording proxy; its bytes, sent again
// to the adapter without any key, must open nothing and change nothing.
// The first version replays (its known fault, the reason for the second);
// that it does shows that the recording is faithful.
TEST(LinkV2Adapter, RecordedSessionReplayedOpensNothingAndChangesNothing) {
    // Each version gets its own simulator, adapter and proxy, so counts and recordings never carry
    // over from one to the other.
    for (veska::link_choice version : {veska::link_choice::v1, veska::link_choice::v2}) {
        const std::string label = veska::link_choice_name(version);
        tovix_sim::PtyServer sim;
        adapter_devices devices;
        std::string error;
        ASSERT_TRUE(devices.add("5=" + sim.uri(), &error)) << error;
        adapter_server server("", devices);
        server.set_listen_address("127.0.0.1");
        server.start();
        ASSERT_EQ(server.listen_failure(), "");
        LinkProxy proxy("127.0.0.2", "127.0.0.1");
        ASSERT_TRUE(proxy.listening());

        {
            // Scoped so that the client is destroyed and its session over before the recording is
            // sent again.
            veska::Veska client("", false);
            client.set_handler(on_reply);
            const uint32_t id = client.connect("127.0.0.2", version);
            ASSERT_NE(id, 0u) << label;
            ASSERT_EQ(client.link_version_of(id), version == veska::link_choice::v1 ? 1 : 2);
            bytes reply;
            client.send_data(id, encode_open(serial));
            // Waiting for each reply makes sure the setting has reached the device before the
            // disconnect.
            ASSERT_TRUE(next_reply(reply)) << label;
            client.send_data(id, set_line_a());
            ASSERT_TRUE(next_reply(reply)) << label;
            client.disconnect(id);
        }
        ASSERT_EQ(line_a_settings(sim), 1u) << label;

        const bytes recorded = proxy.recorded();
        ASSERT_GT(recorded.size(), 48u);
        const bool first_version = version == veska::link_choice::v1;
        // The second version's adapter ends the link at the first replayed frame.
        EXPECT_TRUE(send_and_wait_for_close("127.0.0.1", recorded, first_version ? 2000 : 10000)) << label;
        if (first_version) {
            // The replayed setting reaches the simulator asynchronously, so the count is polled
            // for up to 5 s.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (line_a_settings(sim) < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(line_a_settings(sim), 2u)
                << "the first version's replay no longer works: check the proxy";
        } else {
            EXPECT_EQ(line_a_settings(sim), 1u) << "a replayed second-version session set line A";
        }
    }
}

// The adapter's metrics count the open links by the version each speaks.
TEST(LinkV2Adapter, CountsOpenLinksByVersion) {
    adapter_devices devices;
    std::string error;
    ASSERT_TRUE(devices.add("5=udp://127.0.0.1:9", &error)) << error;
    adapter_server server("", devices);
    server.set_listen_address("127.0.0.1");
    server.start();
    ASSERT_EQ(server.listen_failure(), "");
    veska::Veska client("", false);
    // Both versions are listed with zero before any link is open.
    const std::map<int, uint64_t> none = {{1, 0}, {2, 0}};
    EXPECT_EQ(server.links().open_by_version, none);
    const uint32_t first = client.connect("127.0.0.1", veska::link_choice::v1);
    const uint32_t second = client.connect("127.0.0.1", veska::link_choice::v2);
    // No version is given; since the expected counts are one link on 1 and two on 2, this default
    // link must settle on version 2 against this adapter.
    const uint32_t third = client.connect("127.0.0.1");
    ASSERT_TRUE(first != 0 && second != 0 && third != 0);
    const std::map<int, uint64_t> open = {{1, 1}, {2, 2}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The counts are updated by the server's threads after each handshake, so they are polled for
    // up to 5 s.
    while (server.links().open_by_version != open && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.links().open_by_version, open);
}

std::vector<std::string> peer(const std::vector<std::string> &args) {
    std::vector<std::string> command = {"node", NOISE_PEER};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

const veska::user_t &root_user() { return veska::predefined_users[3]; }
// The user's uid and key go to the peer as hex text on its command line.
std::string root_uid() { return hex(bytes(root_user().uid.begin(), root_user().uid.end())); }
std::string root_key() { return hex(bytes(root_user().key.begin(), root_user().key.end())); }

// The reply lines ("reply HEX") of the independent client, in order.
std::vector<bytes> replies_in(const std::string &output) {
    // Each "reply " marker is followed by hex up to the next newline; if there is no newline,
    // substr with npos minus at simply runs to the end.
    std::vector<bytes> out;
    size_t at = 0;
    while ((at = output.find("reply ", at)) != std::string::npos) {
        at += 6;
        out.push_back(from_hex(output.substr(at, output.find('\n', at) - at)));
    }
    return out;
}

TEST(LinkV2Interop, IndependentClientSetsAndReadsLineAThroughTheAdapter) {
    Process sim({TOVIX_SIM});
    const std::string sim_output = sim.read_until("\n", 5000);
    const size_t at = sim_output.find("com:");
    ASSERT_NE(at, std::string::npos) << sim_output;
    // The simulator prints its device URI starting at "com:"; it is cut at the next space or
    // newline.
    const std::string device = sim_output.substr(at, sim_output.find_first_of(" \n", at) - at);
    Process adapter({TOVIX_ADAPTER, "--link", "v2", "--device", "5=" + device});
    ASSERT_NE(adapter.read_until("listening", 5000).find("listening"), std::string::npos);

    // The peer sends open, set and get in order and prints one "reply" line for each, which is why
    // exactly three are expected.
    Result client = run(peer({"client", "127.0.0.1", root_uid(), root_key(), "independent",
                              hex(encode_open(serial)), hex(set_line_a()), hex(get_line_a())}));
    EXPECT_NE(client.output.find("handshake ok"), std::string::npos) << client.output;
    const std::vector<bytes> got = replies_in(client.output);
    ASSERT_EQ(got.size(), 3u) << client.output;
    bool opened = false;
    EXPECT_TRUE(decode_open_reply(got[0], &opened) && opened) << client.output;
    reply_t set{}, line{};
    ASSERT_TRUE(decode_reply(got[1], &set) && decode_reply(got[2], &line)) << client.output;
    EXPECT_EQ(set.result, result_ok);
    EXPECT_EQ(line.result, result_ok);
    ASSERT_EQ(line.response_size, 16u);
    // Reads back 1 and 2, the module and channel that set_line_a wrote on the same link.
    EXPECT_EQ(line.response[0], 1);
    EXPECT_EQ(line.response[1], 2);
    const std::string log = adapter.read_until("open device 5", 5000);
    // The adapter's own log must confirm both that version 2 was used and which user was accepted.
    EXPECT_NE(log.find("link v2, user root-user"), std::string::npos) << log;
}

TEST(LinkV2Interop, OurClientSetsAndReadsLineAThroughAnIndependentAdapter) {
    // The peer acts as an adapter that serves serial 5 and is reached through the library's ze-mra
    // URI.
    Process adapter(peer({"adapter", root_uid(), root_key(), "independent", "5"}));
    ASSERT_NE(adapter.read_until("listening", 10000).find("listening"), std::string::npos);

    int handle = tovix_open_device("ze-mra://127.0.0.1/5");
    ASSERT_GE(handle, 0);
    channel_for_line_t line{};
    // 3 and 4 differ from anything the peer could already hold from set_line_a, so the read-back
    // proves this session's write.
    line.ModuleNumber = 3;
    line.ChannelNumber = 4;
    EXPECT_EQ(tovix_set_channel_for_line_a(handle, &line), result_ok);
    channel_for_line_t read_back{};
    EXPECT_EQ(tovix_get_channel_for_line_a(handle, &read_back), result_ok);
    EXPECT_EQ(read_back.ModuleNumber, 3);
    EXPECT_EQ(read_back.ChannelNumber, 4);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
    // The peer logs "client closed" after our close, which also confirms its handshake log line
    // was written.
    const std::string log = adapter.read_until("client closed", 5000);
    EXPECT_NE(log.find("handshake ok"), std::string::npos) << log;
}

} // namespace
