// The two link versions side by side: which one two nodes agree on, the
// fallback to the first, and what a changed, dropped, repeated or reordered
// frame of the second does to its link.
#include "support/link_proxy.h"
#include "veska_test_util.h"

#include <atomic>

using namespace veska;
using namespace veska_test;

namespace {

std::mutex reports_mutex;
std::vector<std::string> reports;
void on_report(const std::string &line) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.push_back(line);
}
bool reported(const std::string &piece) {
    return eventually([&] {
        std::lock_guard<std::mutex> lock(reports_mutex);
        for (const std::string &r : reports)
            if (r.find(piece) != std::string::npos) return true;
        return false;
    });
}

std::unique_ptr<Veska> server_choosing(link_choice choice, const std::string &address = std::string()) {
    server_events().reset();
    {
        std::lock_guard<std::mutex> lock(reports_mutex);
        reports.clear();
    }
    std::unique_ptr<Veska> node(new Veska("", true));
    node->set_handler(on_server_data);
    node->set_discnotify(on_server_disc);
    node->set_report_handler(on_report);
    node->set_link_choice(choice);
    if (!address.empty()) node->set_listen_address(address);
    node->connect();
    return node;
}

TEST(LinkVersions, BothSidesChoicesDecideTheVersion) {
    struct Case {
        link_choice server, client;
        int version; // 0: no link
        const char *refusal;
    };
    const Case cases[] = {
        {link_choice::any, link_choice::any, 2, nullptr},
        {link_choice::any, link_choice::v1, 1, nullptr},
        {link_choice::any, link_choice::v2, 2, nullptr},
        {link_choice::v2, link_choice::any, 2, nullptr},
        {link_choice::v2, link_choice::v1, 0, "first link version refused"},
        {link_choice::v1, link_choice::any, 1, "second link version refused"}, // then the fallback
        {link_choice::v1, link_choice::v2, 0, "second link version refused"},
    };
    for (const Case &c : cases) {
        const std::string label =
            std::string("server ") + link_choice_name(c.server) + ", client " + link_choice_name(c.client);
        std::unique_ptr<Veska> server = server_choosing(c.server);
        std::unique_ptr<Veska> client = make_client();
        LogCapture log;
        const uint32_t id = client->connect("127.0.0.1", c.client);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(reported(c.refusal)) << label;
        }
        const bool fell_back = log.contains("127.0.0.1 speaks only the first link version");
        EXPECT_EQ(fell_back, c.server == link_choice::v1 && c.client == link_choice::any) << label;
        if (c.version == 0) {
            EXPECT_EQ(id, 0u) << label;
            EXPECT_TRUE(client->list_connections().empty()) << label;
            continue;
        }
        ASSERT_NE(id, 0u) << label;
        EXPECT_EQ(client->link_version_of(id), c.version) << label;
        ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; })) << label;
        const uint32_t sid = server->list_connections()[0];
        EXPECT_EQ(server->link_version_of(sid), c.version) << label;
        client->send_data(id, text_bytes("up"));
        server->send_data(sid, text_bytes("down"));
        ASSERT_TRUE(server_events().wait_data(1)) << label;
        ASSERT_TRUE(client_events().wait_data(1)) << label;
        EXPECT_EQ(server_events().data[0].second, text_bytes("up")) << label;
        EXPECT_EQ(client_events().data[0].second, text_bytes("down")) << label;
    }
}

// The client reaches the server through a proxy on 127.0.0.2 that changes
// its frames; the server must take the packets before the change and end
// the link at it.
TEST(LinkVersions, ChangedDroppedRepeatedOrReorderedFramesEndTheLink) {
    using unit_list = std::vector<bytes>;
    struct Case {
        const char *what;
        std::function<unit_list(size_t index, const bytes &unit, bytes &held)> edit;
        std::vector<std::string> taken;
    };
    // Unit 0 is handshake message 1; frames 1, 2, 3 carry "p0", "p1", "p2".
    const Case cases[] = {
        {"changed",
         [](size_t i, const bytes &u, bytes &) {
             bytes changed = u;
             if (i == 2) changed[5] ^= 0x10;
             return unit_list{changed};
         },
         {"p0"}},
        {"dropped",
         [](size_t i, const bytes &u, bytes &) { return i == 2 ? unit_list{} : unit_list{u}; },
         {"p0"}},
        {"repeated",
         [](size_t i, const bytes &u, bytes &) {
             return i == 2 ? unit_list{u, u} : unit_list{u};
         },
         {"p0", "p1"}},
        {"reordered",
         [](size_t i, const bytes &u, bytes &held) {
             if (i == 2) {
                 held = u;
                 return unit_list{};
             }
             return i == 3 ? unit_list{u, held} : unit_list{u};
         },
         {"p0"}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Veska> server = server_choosing(link_choice::any, "127.0.0.1");
        bytes held;
        LinkProxy proxy("127.0.0.2", "127.0.0.1",
                        [&](size_t i, const bytes &u) { return c.edit(i, u, held); });
        ASSERT_TRUE(proxy.listening());
        std::unique_ptr<Veska> client = make_client();
        const uint32_t id = client->connect("127.0.0.2", link_choice::v2);
        ASSERT_NE(id, 0u) << c.what;
        ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; })) << c.what;
        const uint32_t sid = server->list_connections()[0];
        for (const char *p : {"p0", "p1", "p2"})
            client->send_data(id, text_bytes(p));
        EXPECT_TRUE(server_events().wait_disconnects(sid, 1)) << c.what;
        std::vector<std::string> taken;
        {
            std::lock_guard<std::mutex> lock(server_events().mutex);
            for (const auto &d : server_events().data)
                taken.emplace_back(d.second.begin(), d.second.end());
        }
        EXPECT_EQ(taken, c.taken) << c.what;
        EXPECT_TRUE(reported("a frame failed authentication")) << c.what;
        EXPECT_TRUE(client_events().wait_disconnects(id, 1)) << c.what;
    }
}

} // namespace

namespace {

// A packet up to the node's limit arrives whole; a larger one ends the link
// once its header (v1) or the piece that passes the limit (v2) is in.
TEST(LinkVersions, PacketsBeyondTheNodesLimitEndTheLink) {
    // Above one second-version frame, so that the limit falls within a packet's second piece.
    const uint32_t limit = 100000;
    for (link_choice version : {link_choice::v1, link_choice::v2}) {
        const std::string label = link_choice_name(version);
        std::unique_ptr<Veska> server = server_choosing(link_choice::any);
        server->set_frame_limit(limit);
        std::unique_ptr<Veska> client = make_client();
        const uint32_t id = client->connect("127.0.0.1", version);
        ASSERT_NE(id, 0u) << label;
        ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; })) << label;
        const uint32_t sid = server->list_connections()[0];
        client->send_data(id, bytes(limit, 7));
        ASSERT_TRUE(server_events().wait_data(1)) << label;
        EXPECT_EQ(server_events().data[0].second.size(), limit) << label;
        client->send_data(id, bytes(limit + 1, 7));
        EXPECT_TRUE(server_events().wait_disconnects(sid, 1)) << label;
        EXPECT_EQ(server_events().data.size(), 1u) << label;
    }
}

// A second-version packet in several frames counts as one frame begun: when
// its later frames do not come, the frame time limit ends the link.
TEST(LinkVersions, APacketWhoseLaterFramesDoNotComeEndsItsLinkAfterTheFrameTimeLimit) {
    std::unique_ptr<Veska> server = server_choosing(link_choice::any, "127.0.0.1");
    server->set_frame_time_limit(300);
    // Unit 0 is handshake message 1; units 1 and 2 are the packet's two frames.
    LinkProxy proxy("127.0.0.2", "127.0.0.1", [](size_t i, const bytes &u) {
        return i == 2 ? std::vector<bytes>{} : std::vector<bytes>{u};
    });
    ASSERT_TRUE(proxy.listening());
    std::unique_ptr<Veska> client = make_client();
    const uint32_t id = client->connect("127.0.0.2", link_choice::v2);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
    const uint32_t sid = server->list_connections()[0];
    const auto start = std::chrono::steady_clock::now();
    client->send_data(id, bytes(70000, 7));
    EXPECT_TRUE(server_events().wait_disconnects(sid, 1)) << "the packet's rest was waited for without limit";
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_TRUE(server_events().data.empty());
}

} // namespace
