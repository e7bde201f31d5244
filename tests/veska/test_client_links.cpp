// The links a node opens share one receiving thread: a peer that stalls,
// trickles or sends ahead must never hold up or lose another link's frames.
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <sys/socket.h>
#include <thread>

using namespace veska;
using namespace veska_test;

namespace {

// A server driven by hand on 127.0.0.2, beside a real one on 127.0.0.1.
class ClientLinks : public ::testing::Test {
  protected:
    ClientLinks() {
        server_events().reset();
        server->set_handler(on_server_data);
        server->set_discnotify(on_server_disc);
        server->set_listen_address("127.0.0.1");
        server->connect();
        listener.create(SOCK_STREAM);
        EXPECT_TRUE(set_socket_reuseaddr(listener));
        listener.bind(node_port, "127.0.0.2");
        listener.listen(1);
    }

    // Connects the client to the hand-driven server, which answers the first
    // version's initial exchange and sends the data packets `after` in the
    // same write.
    uint32_t connect_scripted(const std::vector<bytes> &after = {}) {
        std::thread serve([&] {
            Socket *s = new Socket;
            listener.accept(*s);
            uint8_t preamble[48];
            size_t got = 0;
            while (got < sizeof preamble)
                got += s->receive(preamble + got, sizeof preamble - got, 0);
            scripted = keyed_connection(s, root_user().key, bytes(preamble + 32, preamble + 48), false);
            EXPECT_EQ(scripted->recv_packet().type, PacketInitRequest);
            EXPECT_EQ(scripted->recv_packet().type, PacketInitConfirm);
            EXPECT_TRUE(set_socket_cork(*s, true));
            scripted->send_packet(PacketInitReply, text_bytes("scripted"));
            scripted->send_packet(PacketInitConfirm, bytes());
            for (const bytes &data : after)
                scripted->send_packet(PacketData, data);
            EXPECT_TRUE(set_socket_cork(*s, false));
        });
        uint32_t id = client->connect("127.0.0.2", link_choice::v1);
        serve.join();
        return id;
    }

    // A data frame of the hand-driven server, sealed by hand so that it can
    // be sent in pieces.
    bytes scripted_frame(const bytes &payload, link_pkt type = PacketData) {
        bytes iv(scripted->link->send_iv.begin(), scripted->link->send_iv.end());
        const uint32_t n = static_cast<uint32_t>(payload.size());
        bytes header = {static_cast<uint8_t>(n),
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24),
                        type,
                        0,
                        0,
                        0};
        bytes frame = sealed_frame(root_user().key, iv, header, payload);
        memcpy(scripted->link->send_iv.data(), frame.data() + frame.size() - 16, 16);
        return frame;
    }

    // A link to the hand-driven server and one to the real server, with the
    // real server's id of the second.
    struct two_links {
        uint32_t scripted = 0, healthy = 0, server_side = 0;
    };
    two_links connect_both() {
        two_links links;
        links.scripted = connect_scripted();
        links.healthy = client->connect("127.0.0.1");
        if (links.healthy != 0) links.server_side = real_server_side_id(); // accepted ids start at 0
        return links;
    }

    uint32_t real_server_side_id() {
        EXPECT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
        auto ids = server->list_connections();
        return ids.empty() ? 0 : ids[0];
    }

    std::unique_ptr<Veska> server{new Veska("", true)};
    std::unique_ptr<Veska> client = make_client();
    Socket listener;
    std::unique_ptr<Connection> scripted;
};

TEST_F(ClientLinks, APeerStoppingMidFrameHoldsUpNoOtherLink) {
    const two_links links = connect_both();
    ASSERT_TRUE(links.scripted != 0 && links.healthy != 0);
    const uint32_t stalled = links.scripted, healthy = links.healthy, sid = links.server_side;

    bytes payload(100000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const bytes frame = scripted_frame(payload);
    // Cuts inside the header and again inside the payload.
    const size_t cuts[] = {0, 10, 5000, frame.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        scripted->link->sock->send_all(frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
        if (i + 2 == std::size(cuts)) break;
        server->send_data(sid, text_bytes("meanwhile " + std::to_string(i)));
        ASSERT_TRUE(client_events().wait_data(i + 1)) << "the other link's frame waited for the stalled one";
        EXPECT_EQ(client_events().data[i],
                  std::make_pair(healthy, text_bytes("meanwhile " + std::to_string(i))));
    }
    ASSERT_TRUE(client_events().wait_data(3));
    EXPECT_EQ(client_events().data[2], std::make_pair(stalled, payload));

    // The stalled peer's end is reported for its link alone.
    scripted.reset();
    EXPECT_TRUE(client_events().wait_disconnects(stalled, 1));
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{healthy});
    client->send_data(healthy, text_bytes("still here"));
    EXPECT_TRUE(server_events().wait_data(1));
}

TEST_F(ClientLinks, FramesReadWithTheExchangeAreDeliveredWithoutFurtherBytes) {
    const uint32_t id = connect_scripted({text_bytes("one"), text_bytes("two")});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client_events().wait_data(2));
    EXPECT_EQ(client_events().data[0], std::make_pair(id, text_bytes("one")));
    EXPECT_EQ(client_events().data[1], std::make_pair(id, text_bytes("two")));
}

TEST_F(ClientLinks, ABurstOfFramesInOneWriteIsDeliveredWhole) {
    const uint32_t id = connect_scripted();
    ASSERT_NE(id, 0u);
    // More frames than one link may take in a turn, all read at once.
    bytes burst;
    for (int i = 0; i < 50; ++i) {
        bytes frame = scripted_frame(text_bytes(std::to_string(i)));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    scripted->link->sock->send_all(burst.data(), burst.size());
    ASSERT_TRUE(client_events().wait_data(50));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(client_events().data[i], std::make_pair(id, text_bytes(std::to_string(i))));
}

// Limits of what one frame may cost: its size, refused from its header on,
// and its time to arrive whole. The node's other links carry on.
TEST_F(ClientLinks, AFrameOverTheLimitEndsItsLinkOnceItsHeaderIsRead) {
    const two_links links = connect_both();
    ASSERT_TRUE(links.scripted != 0 && links.healthy != 0);
    const uint32_t scripted_id = links.scripted, healthy = links.healthy, sid = links.server_side;

    const bytes at_limit(default_frame_limit, 0x42);
    const bytes frame = scripted_frame(at_limit);
    scripted->link->sock->send_all(frame.data(), frame.size());
    ASSERT_TRUE(client_events().wait_data(1));
    EXPECT_EQ(client_events().data[0].second.size(), at_limit.size());

    // Only the header and a few bytes of the payload ever come.
    const bytes over = scripted_frame(bytes(default_frame_limit + 1, 0x43));
    scripted->link->sock->send_all(over.data(), 100);
    EXPECT_TRUE(client_events().wait_disconnects(scripted_id, 1)) << "the link waited for the frame's rest";
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{healthy});

    // The limit is the node's setting, on the links it accepted too.
    server->set_frame_limit(1000);
    client->send_data(healthy, bytes(1000, 1));
    ASSERT_TRUE(server_events().wait_data(1));
    client->send_data(healthy, bytes(1001, 1));
    EXPECT_TRUE(server_events().wait_disconnects(sid, 1));
    EXPECT_EQ(server_events().data.size(), 1u);
}

TEST_F(ClientLinks, AFrameThatStopsHalfwayEndsItsLinkAfterTheFrameTimeLimit) {
    client->set_frame_time_limit(300);
    const two_links links = connect_both();
    ASSERT_TRUE(links.scripted != 0 && links.healthy != 0);
    const uint32_t stalled = links.scripted, healthy = links.healthy, sid = links.server_side;

    const bytes frame = scripted_frame(bytes(1000, 7));
    const auto start = std::chrono::steady_clock::now();
    scripted->link->sock->send_all(frame.data(), frame.size() / 2);
    // Whole frames on the other link keep coming meanwhile, and it stays.
    for (int i = 0; i < 8; ++i) {
        server->send_data(sid, text_bytes("whole " + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(client_events().wait_disconnects(stalled, 1))
        << "the half frame was waited for without limit";
    EXPECT_GE(seconds_since(start), 0.3);
    ASSERT_TRUE(client_events().wait_data(8));
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{healthy});
}

// A peer that sends requests and never reads their answers: the answers
// wait in the link's queue instead of in the loop, and the link ends once
// too many pile up, while the other link's frames arrive as they come.
TEST_F(ClientLinks, APeerFloodingRequestsWithoutReadingHoldsUpNoOtherLink) {
    const two_links links = connect_both();
    ASSERT_TRUE(links.scripted != 0 && links.healthy != 0);
    const uint32_t flooding = links.scripted, healthy = links.healthy, sid = links.server_side;

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Requests of a type without a handler, each answered with its id.
        const link_pkt request_type = static_cast<link_pkt>(77);
        for (int batch = 0; batch < 2000 && !stop; ++batch) {
            bytes burst;
            for (int i = 0; i < 1000; ++i) {
                bytes frame = scripted_frame(bytes(16, static_cast<uint8_t>(i)), request_type);
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            try {
                scripted->link->sock->send_all(burst.data(), burst.size(), 10000);
            } catch (const CryptoPP::Exception &) {
                return; // the client ended the link
            }
        }
    });
    size_t pinged = 0;
    while (client_events().disconnects_of(flooding) == 0 && pinged < 300) {
        const auto sent = std::chrono::steady_clock::now();
        server->send_data(sid, text_bytes("ping " + std::to_string(pinged)));
        ++pinged;
        if (!client_events().wait_data(pinged, 1000)) {
            ADD_FAILURE() << "the other link's frame waited";
            break;
        }
        EXPECT_LT(seconds_since(sent), 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(client_events().wait_disconnects(flooding, 1, 10000)) << "answers piled up without end";
    stop = true;
    flood.join();
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{healthy});
}

} // namespace
