// Two real nodes (and hand-driven peers) in one process over loopback on
// the node port.
#include "veska_test_util.h"

#include "tovix.h"

#include <cryptopp/cryptlib.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

using namespace veska;
using namespace veska_test;

// Passed to posix_spawn so that the child process gets this test's environment.
extern char **environ;

namespace {

// Each test gets a new listening server and a client; a client connect returns a link id, or 0
// when the exchange is refused.
class Link : public ::testing::Test {
  protected:
    std::unique_ptr<Veska> server = make_server();
    std::unique_ptr<Veska> client = make_client();

    uint32_t connect_client() { return client->connect("127.0.0.1"); }
    // The server's id of the only link it holds.
    uint32_t server_side_id() {
        EXPECT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
        auto ids = server->list_connections();
        // If the wait above times out, 0 is returned so the test reports failures instead of
        // indexing an empty list.
        return ids.empty() ? 0 : ids[0];
    }
};

TEST_F(Link, ExchangesDataBothWays) {
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{id});
    uint32_t sid = server_side_id();

    client->send_data(id, text_bytes("hello server"));
    ASSERT_TRUE(server_events().wait_data(1));
    EXPECT_EQ(server_events().data[0], std::make_pair(sid, text_bytes("hello server")));

    // 200000 bytes of i mod 256, so misplaced or lost bytes change the content; the empty packet
    // after it must arrive as empty data, in order.
    bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    server->send_data(sid, big);
    server->send_data(sid, bytes());
    ASSERT_TRUE(client_events().wait_data(2));
    EXPECT_EQ(client_events().data[0].second, big);
    EXPECT_TRUE(client_events().data[1].second.empty());

    // get_ip returns the address in network order, the same form inet_addr gives.
    EXPECT_EQ(client->get_ip(id), inet_addr("127.0.0.1"));
    EXPECT_EQ(server->get_ip(sid), inet_addr("127.0.0.1"));
}

TEST_F(Link, AcceptedIdsCountUp) {
    uint32_t first = connect_client();
    uint32_t second = connect_client();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 2; }));
    auto ids = server->list_connections();
    // The server numbers accepted links consecutively.
    EXPECT_EQ(ids[1], ids[0] + 1);
}

TEST_F(Link, LocalDisconnectIsReportedTwicePeerCloseOnce) {
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    uint32_t sid = server_side_id();
    client->disconnect(id);
    // Once from disconnect itself, once from the receive thread.
    EXPECT_TRUE(client_events().wait_disconnects(id, 2));
    EXPECT_TRUE(server_events().wait_disconnects(sid, 1));
    EXPECT_TRUE(eventually([&] { return server->list_connections().empty(); }));
    // The pause lets any late extra report arrive before the counts are checked.
    sleep_ms(50);
    EXPECT_EQ(client_events().disconnects_of(id), 2u);
    EXPECT_EQ(server_events().disconnects_of(sid), 1u);
    EXPECT_TRUE(client->list_connections().empty());
}

TEST_F(Link, UnknownIdsAreRefused) {
    EXPECT_THROW(client->send_data(12345, bytes{1}), std::runtime_error);
    EXPECT_THROW(client->get_ip(12345), std::runtime_error);
    EXPECT_TRUE(client->list_connections().empty()); // no entry added by the lookups
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    client->disconnect(id);
    try {
        client->send_data(id, bytes{1});
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // A disconnected id is refused the same way as an id that was never used.
        EXPECT_STREQ(e.what(), "Error in send_data");
    }
}

TEST_F(Link, ClientConnectWithoutArgumentsStartsNothing) {
    // Once the server is gone, only a listener started by the client could answer on the node
    // port.
    server.reset(); // frees the node port
    client->connect();
    Socket probe;
    probe.create(SOCK_STREAM);
    EXPECT_FALSE(client->is_server());
    EXPECT_THROW(probe.connect("127.0.0.1", node_port), CryptoPP::Exception);
}

TEST_F(Link, ConnectWithNobodyListeningThrowsAndAddsNothing) {
    server.reset();
    EXPECT_THROW(connect_client(), CryptoPP::Exception);
    // A name that cannot be resolved fails like a refused connection and adds no entry.
    EXPECT_THROW(client->connect("no-such-host.invalid"), CryptoPP::Exception);
    EXPECT_TRUE(client->list_connections().empty());
}

namespace recorded {
std::mutex mutex;
std::vector<std::pair<log_level, std::string>> lines;
// Accepting every level means the sink records the connect error whatever its level.
bool want_all(log_level) { return true; }
void keep(log_level level, const char *line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, line);
}
const log_sink sink{want_all, keep};
} // namespace recorded

// The link library reports through its log sink: an application's own sink,
// the default (standard error, for a program using the library on its own),
// or libtovix's logging, which keeps standard error clean.
TEST_F(Link, ConnectFailureReportGoesToTheInstalledLogSink) {
    // Error 111 is ECONNREFUSED on Linux, which is what connecting to the port with nothing
    // listening produces.
    server.reset();
    const std::string refused = "Socket: connect operation failed with error 111";

    // With a sink installed, the report goes only to it, at error level, and standard error stays
    // empty.
    set_log_sink(&recorded::sink);
    testing::internal::CaptureStderr();
    EXPECT_THROW(connect_client(), CryptoPP::Exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    {
        std::lock_guard<std::mutex> lock(recorded::mutex);
        auto it = std::find_if(recorded::lines.begin(), recorded::lines.end(),
                               [&](const auto &line) { return line.second.find(refused) == 0; });
        ASSERT_NE(it, recorded::lines.end());
        EXPECT_EQ(it->first, log_level::error);
    }

    // With nullptr, the default sink writes the report to standard error, starting with the
    // message.
    set_log_sink(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_THROW(connect_client(), CryptoPP::Exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(refused), 0u);

    // Standard error is captured around the LogCapture scope to show that libtovix's logging
    // writes nothing there.
    testing::internal::CaptureStderr();
    {
        LogCapture log; // connects the link library to libtovix's logging
        EXPECT_THROW(connect_client(), CryptoPP::Exception);
        bool logged_as_error = false;
        for (const captured_line &line : log.lines())
            logged_as_error |=
                line.level == loglevel_error &&
                line.text.find(L"connect operation failed with error 111") != std::wstring::npos;
        EXPECT_TRUE(logged_as_error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Link, WrongKeyUnknownUserOrNoMasterFailTheExchange) {
    struct {
        const char *what;
        std::function<void(Veska &)> prepare;
    } cases[] = {
        {"different key for root-user",
         [](Veska &c) {
             // The client keeps its master, root-user, but with a key the server does not hold.
             c.change_key_local(root_user().uid, aes_key_t{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
         }},
        {"user unknown to the server",
         [](Veska &c) {
             // The new user exists only on this client, so the server cannot know the master it
             // presents.
             user_id_t stranger = c.add_user_local("stranger", aes_key_t{1, 2, 3});
             c.set_master_local(stranger);
         }},
        {"no master", [](Veska &c) { c.set_master_local(user_id_t{}); }},
    };
    for (const auto &c : cases) {
        auto other = make_client();
        c.prepare(*other);
        LogCapture log;
        EXPECT_EQ(other->connect("127.0.0.1"), 0u) << c.what;
        EXPECT_TRUE(log.contains("Error creating and/or initializing connection in connect() over tcp"))
            << c.what;
        EXPECT_TRUE(other->list_connections().empty()) << c.what;
    }
    // The pause lets any half-made server link appear before the server is checked for being
    // empty.
    sleep_ms(100);
    EXPECT_TRUE(server->list_connections().empty());
    // The server goes on accepting.
    EXPECT_NE(connect_client(), 0u);
}

TEST_F(Link, IdIsNotReusedWhileAnEarlierObjectLives) {
    node_test_access::seed_link_ids(*client, 4242);
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    // The receive thread's object stays alive inside the disconnect handler.
    client_events().block_id = id;
    client->disconnect(id);
    ASSERT_TRUE(client_events().wait_disconnects(id, 2));
    // The same seed would produce the same id again; the node must skip it while the blocked
    // object lives.
    node_test_access::seed_link_ids(*client, 4242); // the generator would hand out the same id again
    uint32_t next = connect_client();
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, id);
    // Releases the handler blocked on the first id so that its thread can finish.
    client_events().released = true;
}

// A link offered to the table under an id it already lists is refused and
// freed; the listed one is neither lost (never freed) nor replaced.
TEST_F(Link, ASecondLinkUnderAListedIdNeverReplacesTheFirst) {
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    uint32_t sid = server_side_id();
    Socket *socket = new Socket;
    socket->create(SOCK_STREAM);
    socket->connect("127.0.0.1", node_port);
    // A second link is built by hand on a raw socket under a fresh test id, so the server accepts
    // it as a separate link.
    SuperConnection *second = new SuperConnection(client.get(), socket, next_test_id(), true, bcast_data_t());
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 2; }));
    uint32_t second_sid = server->list_connections()[1];
    try {
        // add_connection is offered the first link's id; the test fails if the call returns.
        client->add_connection(id, second);
        ADD_FAILURE() << "listed over a link";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "connection id in use");
    }
    EXPECT_TRUE(server_events().wait_disconnects(second_sid, 1)); // the refused link is freed
    // The first link, still listed, carries data to the server's original id.
    client->send_data(id, text_bytes("first"));
    ASSERT_TRUE(server_events().wait_data(1));
    EXPECT_EQ(server_events().data[0], std::make_pair(sid, text_bytes("first")));
}

TEST_F(Link, DiscoveryDatagramsThatCannotOpenALinkAreDropped) {
    // Sent straight to the server on loopback, not broadcast.
    user_id_t stranger{};
    stranger[0] = 's';
    bytes unknown_user(stranger.begin(), stranger.end());
    // A 48-byte datagram whose id starts with 's', a user the server does not know; the rest is
    // filler.
    unknown_user.resize(48, 7);
    // One address each (at most one connect-back per address at a time), not
    // the server's own: a connect-back there would not reach the server itself.
    struct {
        const char *what;
        bytes datagram;
        const char *from;
    } cases[] = {{"40 bytes", bytes(40, 1), "127.0.0.2"}, {"unknown user", unknown_user, "127.0.0.3"}};
    server.reset();
    server.reset(new Veska("", true));
    server->set_listen_address("127.0.0.1");
    server->connect();
    for (const auto &c : cases) {
        LogCapture log;
        Socket udp;
        udp.create(SOCK_DGRAM);
        // Binding to the case's address makes it the sender that the log names.
        udp.bind(0, c.from);
        udp.connect("127.0.0.1", node_port);
        udp.send(c.datagram.data(), c.datagram.size(), 0);
        EXPECT_TRUE(eventually([&] {
            return log.contains("Error creating and/or initializing connection in broadcast_thread");
        })) << c.what;
        EXPECT_TRUE(log.contains("received broadcast from " + std::string(c.from) +
                                 ", size = " + std::to_string(c.datagram.size())))
            << c.what;
        // Neither datagram may lead to a connect-back.
        EXPECT_FALSE(log.contains("Connecting to")) << c.what;
    }
    EXPECT_TRUE(server->list_connections().empty());
    // Dropped datagrams leave the server accepting links.
    EXPECT_NE(connect_client(), 0u);
}

// A peer driven by hand, packet by packet.
class ScriptedLink : public Link {};

TEST_F(ScriptedLink, RequestOfUnknownTypeIsAnsweredWithFailure) {
    ScriptedPeer peer(root_user());
    bytes request = text_bytes("anything");
    bytes answer;
    bool failed = false;
    // Type 77 is not a link_pkt the server handles; the failure callback records the answer and
    // sets the flag through the comma operator.
    peer.connection->send_packet_ack(
        static_cast<link_pkt>(77), request, [](bytes) {}, [&](bytes d) { answer = d, failed = true; });
    // The server's answer is read and passed to the peer's own handler, which calls one of the two
    // callbacks.
    peer.connection->handle_packet(peer.connection->recv_packet());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(answer.empty());
    // The link is still up.
    uint32_t sid = server_side_id();
    peer.connection->send_packet(PacketData, text_bytes("still here"));
    ASSERT_TRUE(server_events().wait_data(1));
    EXPECT_EQ(server_events().data[0].first, sid);
}

TEST_F(ScriptedLink, HeaderPaddingIsIgnored) {
    ScriptedPeer peer(root_user());
    // Build the frame by hand with header bytes 5 to 7 set.
    Connection &c = *peer.connection;
    // The peer's current send IV is used, so the hand-built frame continues the link's sequence.
    bytes iv(c.link->send_iv.begin(), c.link->send_iv.end());
    bytes frame =
        sealed_frame(root_user().key, iv, {2, 0, 0, 0, PacketData, 0xAA, 0xBB, 0xCC}, text_bytes("ok"));
    peer.sock()->send_all(frame.data(), frame.size());
    ASSERT_TRUE(server_events().wait_data(1));
    EXPECT_EQ(server_events().data[0].second, text_bytes("ok"));
}

TEST_F(ScriptedLink, ProtocolErrorsEndTheLink) {
    struct {
        const char *what;
        link_pkt type;
        bytes data;
    } cases[] = {
        {"answer to no request", PacketAckSuccess, bytes(20, 1)},
        {"packet too short for a request id", PacketAckFailure, bytes(3)},
        {"close request", PacketCloseRequest, bytes()},
    };
    for (const auto &c : cases) {
        // Events are cleared for each case so that disconnect counts and data start from nothing.
        server_events().reset();
        ScriptedPeer peer(root_user());
        uint32_t sid = server_side_id();
        peer.connection->send_packet(c.type, c.data);
        EXPECT_TRUE(server_events().wait_disconnects(sid, 1)) << c.what;
        // After the server ends the link, the peer's next receive throws.
        EXPECT_THROW(peer.connection->recv_packet(), std::runtime_error) << c.what;
        EXPECT_TRUE(eventually([&] { return server->list_connections().empty(); })) << c.what;
    }
}

TEST_F(ScriptedLink, ServerChecksHandshakePacketTypes) {
    // The false argument leaves the handshake to this test, which sends the confirmation first.
    ScriptedPeer peer(root_user(), false);
    peer.connection->send_packet(PacketInitConfirm, bytes()); // skips the request
    EXPECT_THROW(peer.connection->recv_packet(), std::runtime_error);
    sleep_ms(50);
    EXPECT_TRUE(server->list_connections().empty());
}

TEST_F(ScriptedLink, ClientRefusesAServerThatEchoesItsFrames) {
    server.reset();
    // Without the key, a "server" that returns every byte it gets.
    Socket listener;
    listener.create(SOCK_STREAM);
    // Address reuse lets the listener bind the node port that the server just freed.
    EXPECT_TRUE(set_socket_reuseaddr(listener));
    listener.bind(node_port, "127.0.0.1");
    listener.listen(1);
    std::thread echo([&] {
        Socket peer;
        listener.accept(peer);
        uint8_t preamble[48];
        size_t got = 0;
        // The 48-byte preamble is taken first; after that, every byte is sent straight back.
        while (got < 48)
            got += peer.receive(preamble + got, 48 - got, 0);
        uint8_t buf[4096];
        try {
            // receive returns 0 when the client closes, which ends the loop; a socket error ends
            // it through the catch.
            while (size_t n = peer.receive(buf, sizeof buf, 0))
                peer.send_all(buf, n);
        } catch (const CryptoPP::Exception &) {
        }
    });
    auto start = std::chrono::steady_clock::now();
    uint32_t id = connect_client();
    EXPECT_EQ(id, 0u);
    // A client that accepted the echo would wait for a time limit instead of refusing at once.
    EXPECT_LT(seconds_since(start), 5.0); // refused at once, not by a time limit
    if (id != 0) client->disconnect(id);  // lets the echo end
    echo.join();
}

TEST_F(Link, DestroyingANodeWithOpenLinksEndsThemCleanly) {
    uint32_t id = connect_client();
    ASSERT_NE(id, 0u);
    uint32_t sid = server_side_id();
    // Destroying the client node must end its link, which the server sees as one disconnect.
    client.reset();
    EXPECT_TRUE(server_events().wait_disconnects(sid, 1));
    EXPECT_TRUE(eventually([&] { return server->list_connections().empty(); }));

    client = make_client();
    id = connect_client();
    ASSERT_NE(id, 0u);
    server.reset();
    EXPECT_TRUE(client_events().wait_disconnects(id, 1));
    // After the server is gone, sending on the old id throws.
    EXPECT_THROW(client->send_data(id, bytes{1}), std::runtime_error);
}

// A process that ends with links open: the nodes either stay (never
// destroyed, like a process-wide singleton) or are destroyed by static
// destruction at exit.
TEST(ProcessExit, EndsCleanlyWithLinksOpen) {
    // Each mode runs the peer program in a child process, which opens links and then exits.
    for (const char *mode : {"exit-keep", "exit-destroy"}) {
        pid_t pid;
        char *argv[] = {const_cast<char *>(VESKA_PEER), const_cast<char *>(mode), nullptr};
        ASSERT_EQ(posix_spawn(&pid, VESKA_PEER, nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // On failure, the message shows the signal if the child was killed by one.
        EXPECT_TRUE(WIFEXITED(status)) << mode << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << mode;
    }
}

} // namespace
