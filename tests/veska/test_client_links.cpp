// The links a node opens share one receiving thread: a peer that stalls,
// trickles or sends ahead must never hold up or lose another link's frames.
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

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
        uint32_t id = client->connect("127.0.0.2", "", link_choice::v1);
        serve.join();
        return id;
    }

    // A data frame of the hand-driven server, sealed by hand so that it can
    // be sent in pieces.
    bytes scripted_frame(const bytes &payload) {
        bytes iv(scripted->send_iv->begin(), scripted->send_iv->end());
        const uint32_t n = static_cast<uint32_t>(payload.size());
        bytes header = {static_cast<uint8_t>(n),
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24),
                        PacketData,
                        0,
                        0,
                        0};
        bytes frame = sealed_frame(root_user().key, iv, header, payload);
        memcpy(scripted->send_iv->data(), frame.data() + frame.size() - 16, 16);
        return frame;
    }

    uint32_t real_server_side_id() {
        EXPECT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
        auto ids = server->list_connections();
        return ids.empty() ? 0 : ids[0];
    }

    std::unique_ptr<Veska> server{new Veska("", true, false)};
    std::unique_ptr<Veska> client = make_client();
    Socket listener;
    std::unique_ptr<Connection> scripted;
};

TEST_F(ClientLinks, APeerStoppingMidFrameHoldsUpNoOtherLink) {
    const uint32_t stalled = connect_scripted();
    ASSERT_NE(stalled, 0u);
    const uint32_t healthy = client->connect("127.0.0.1", "");
    ASSERT_NE(healthy, 0u);
    const uint32_t sid = real_server_side_id();

    bytes payload(100000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const bytes frame = scripted_frame(payload);
    // Cuts inside the header and again inside the payload.
    const size_t cuts[] = {0, 10, 5000, frame.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        scripted->sock->send_all(frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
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
    scripted->sock->send_all(burst.data(), burst.size());
    ASSERT_TRUE(client_events().wait_data(50));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(client_events().data[i], std::make_pair(id, text_bytes(std::to_string(i))));
}

} // namespace
