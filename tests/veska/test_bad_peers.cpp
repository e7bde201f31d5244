// Peers that trickle, stay silent or spoof discovery datagrams against a
// server node: they hold only their own handshake, never the node.
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>

using namespace veska;
using namespace veska_test;

namespace {

// A TCP peer of the server that sends one byte of a preamble now and then.
class Trickler {
  public:
    Trickler() {
        sock.create(SOCK_STREAM);
        sock.connect("127.0.0.1", node_port);
        thread = std::thread([this] {
            const uint8_t byte = 0;
            for (int i = 0; i < 100 && !stop; ++i) {
                try {
                    sock.send(&byte, 1, 0);
                } catch (const CryptoPP::Exception &) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    ~Trickler() {
        stop = true;
        thread.join();
    }

    Socket sock;

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// True when the server closes sock within ms.
bool closed_within(Socket &sock, unsigned ms) {
    if (!sock.wait_readable(ms)) return false;
    uint8_t byte;
    try {
        return sock.receive(&byte, 1, 0) == 0;
    } catch (const CryptoPP::Exception &) {
        return true;
    }
}

TEST(BadPeers, TricklingClientsDoNotDelayOthers) {
    auto server = make_server();
    Trickler a, b, c;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto client = make_client();
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client->connect("127.0.0.1"), 0u);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(BadPeers, HandshakesBeyondTheCapAreClosedAtOnce) {
    auto server = make_server();
    // From eight addresses, so that no address reaches its own cap; each
    // sends its preamble and then nothing, so it holds its place for 10 s.
    std::vector<std::unique_ptr<Socket>> silent;
    for (unsigned i = 0; i < Veska::max_handshakes; ++i) {
        silent.push_back(connect_from(("127.0.0." + std::to_string(2 + i % 8)).c_str()));
        silent.back()->send_all(root_user().uid.data(), root_user().uid.size());
        silent.back()->send_all(bytes(16, 1).data(), 16);
    }
    // The next one is closed at once, once the server has taken up all of them.
    bool refused = false;
    auto start = std::chrono::steady_clock::now();
    while (!refused && seconds_since(start) < 8) {
        std::unique_ptr<Socket> extra = connect_from("127.0.0.10");
        refused = closed_within(*extra, 200);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(server_reports().wait_for("from 127.0.0.10 in the last second: too many initial exchanges"));
    // A closed silent peer frees its place.
    silent.pop_back();
    auto client = make_client();
    EXPECT_TRUE(eventually([&] { return client->connect("127.0.0.1") != 0; }));
}

TEST(BadPeers, SilentConnectionsFromOneAddressHoldOnlyTheirOwnPlaces) {
    auto server = make_server();
    const node_settings limits = server->settings();
    std::vector<std::unique_ptr<Socket>> silent;
    for (int i = 0; i < 70; ++i)
        silent.push_back(connect_from("127.0.0.2"));
    auto start = std::chrono::steady_clock::now();
    // Another address is served at once.
    auto client = make_client();
    EXPECT_NE(client->connect("127.0.0.1"), 0u);
    EXPECT_LT(seconds_since(start), 1.0);
    // Beyond its handshakes the address is refused at accept, and counted...
    EXPECT_TRUE(eventually([&] {
        return server_reports().counted("from 127.0.0.2 in the last second: too many handshakes") >= 62;
    }));
    EXPECT_EQ(server_reports().counted("too many handshakes from that address"),
              70 - limits.max_handshakes_per_address);
    // ...and those it holds end when their first 48 bytes do not come within 2 s.
    for (auto &s : silent)
        EXPECT_TRUE(closed_within(*s, 5000));
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(server_reports().wait_for("from 127.0.0.2 in the last second: no preamble within 2000 ms"));
}

TEST(BadPeers, LinksAreCappedInAllAndPerAddress) {
    auto server = make_server();
    const unsigned per_address = server->settings().max_links_per_address;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    // A link's place (or a handshake's) comes back just after the server's table
    // shows it gone, so on a loaded machine a peer may be refused once: try again.
    auto add_peer = [&] {
        return eventually([&] {
            try {
                peers.emplace_back(new ScriptedPeer(root_user(), true, "127.0.0.2"));
                return true;
            } catch (const std::exception &) {
                return false;
            }
        });
    };
    for (unsigned i = 0; i < per_address; ++i)
        ASSERT_TRUE(add_peer()) << i;
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == per_address; }));
    // 300 links from one address: the rest are closed at accept and counted.
    for (unsigned i = per_address; i < 300; ++i)
        EXPECT_TRUE(closed_within(*connect_from("127.0.0.2"), 2000)) << i;
    EXPECT_TRUE(eventually([&] {
        return server_reports().counted(
                   "from 127.0.0.2 in the last second: too many links from that address") ==
               300 - per_address;
    }));
    // Other addresses are still served; a link that ends gives its place back.
    auto client = make_client();
    EXPECT_NE(client->connect("127.0.0.1"), 0u);
    peers.pop_back();
    EXPECT_TRUE(eventually([&] { return server->list_connections().size() == per_address; }));
    EXPECT_TRUE(add_peer());
    EXPECT_TRUE(eventually([&] { return server->list_connections().size() == per_address + 1; }));

    // The cap in all.
    peers.clear();
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
    node_settings few = server->settings();
    few.max_links = 3;
    server->set_settings(few);
    ScriptedPeer second(root_user(), true, "127.0.0.3"), third(root_user(), true, "127.0.0.4");
    EXPECT_TRUE(closed_within(*connect_from("127.0.0.5"), 2000));
    EXPECT_TRUE(server_reports().wait_for("from 127.0.0.5 in the last second: too many links"));
}

// Listens on address:49150 and counts the connections it accepts; it never speaks.
class SilentListener {
  public:
    explicit SilentListener(const char *address) {
        listener.create(SOCK_STREAM);
        EXPECT_TRUE(set_socket_reuseaddr(listener));
        listener.bind(node_port, address);
        listener.listen(64);
    }
    // Accepts what arrives within ms; returns how many connections that was.
    size_t accept_for(unsigned ms) {
        auto start = std::chrono::steady_clock::now();
        while (seconds_since(start) * 1000 < ms) {
            if (!listener.wait_readable(50)) continue;
            accepted.emplace_back(new Socket);
            listener.accept(*accepted.back());
        }
        return accepted.size();
    }

  private:
    Socket listener;
    std::vector<std::unique_ptr<Socket>> accepted;
};

// Sends a discovery datagram naming the root user from a local address.
void send_discovery(const char *from) {
    Socket udp;
    udp.create(SOCK_DGRAM);
    udp.bind(0, from);
    ASSERT_TRUE(udp.connect("127.0.0.1", node_port));
    uint8_t datagram[48] = {};
    memcpy(datagram, root_user().uid.data(), 32);
    udp.send(datagram, sizeof datagram, 0);
}

TEST(BadPeers, SpoofedDiscoveryStallsNothingAndConnectsBackOncePerAddress) {
    server_events().reset();
    Veska server("", true);
    server.set_listen_address("127.0.0.1"); // leaves 127.0.0.2 and .3 to the listeners below
    server.connect();
    ASSERT_EQ(server.listen_failure(), "");
    SilentListener spoofed("127.0.0.2"), witness("127.0.0.3");

    // Twenty datagrams "from" an address whose listener never answers.
    for (int i = 0; i < 20; ++i)
        send_discovery("127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another sender is still served at once.
    send_discovery("127.0.0.3");
    EXPECT_EQ(witness.accept_for(1000), 1u);
    EXPECT_EQ(spoofed.accept_for(500), 1u) << "one connect-back per source address at a time";
}

TEST(BadPeers, DiscoveryNeverConnectsBackToTheNodeItself) {
    auto server = make_server(); // listening on every local address
    send_discovery("127.0.0.1");
    EXPECT_TRUE(server_reports().wait_for(
        "refused 1 discovery datagram from 127.0.0.1 in the last second: it names this node's own address"));
    EXPECT_TRUE(server->list_connections().empty());
}

// Refusals and frames that fail authentication are counted and reported at
// most once a second per kind, never one line each.
TEST(BadPeers, FloodsAreCountedNotPrinted) {
    LogCapture log;
    auto server = make_server();
    const unsigned held = server->settings().max_handshakes_per_address;
    std::vector<std::unique_ptr<Socket>> silent;
    for (unsigned i = 0; i < held; ++i)
        silent.push_back(connect_from("127.0.0.2"));
    unsigned long flood = 0;
    auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 1.5) {
        connect_from("127.0.0.2");
        ++flood;
    }
    const std::string kind = "from 127.0.0.2 in the last second: too many handshakes from that address";
    ASSERT_TRUE(eventually([&] { return server_reports().counted(kind) == flood; }));
    EXPECT_GT(flood, 100u);
    EXPECT_LE(server_reports().containing(kind).size(), 3u);
    // The node keeps the running total by reason.
    EXPECT_EQ(server->links_refused_by_reason()["too many handshakes from that address"], flood);

    // Links that send a frame with a wrong tag.
    for (int i = 0; i < 5; ++i) {
        ScriptedPeer peer(root_user(), true, "127.0.0.3");
        bytes garbage(64, 0x5a);
        peer.sock()->send_all(garbage.data(), garbage.size());
        closed_within(*peer.sock(), 2000);
    }
    const std::string tags = "from 127.0.0.3 in the last second: a frame failed authentication";
    EXPECT_TRUE(eventually([&] { return server_reports().counted(tags) == 5; }));
    EXPECT_LE(server_reports().containing(tags).size(), 2u);

    // The log holds the same reports, and no line per event.
    size_t lines = 0;
    for (const captured_line &line : log.lines())
        if (line.text.find(L"127.0.0.2") != std::wstring::npos &&
            line.text.find(L"too many handshakes") != std::wstring::npos)
            ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u);
}

TEST(BadPeers, ConcurrentAdministrationAndHandshakesKeepTheKeyDatabaseConsistent) {
    auto server = make_server();
    auto admin = make_client();
    uint32_t first = admin->connect("127.0.0.1"), second = admin->connect("127.0.0.1");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    std::atomic<int> failures{0};
    auto administer = [&](uint32_t link) {
        for (int i = 0; i < 150; ++i) {
            std::future<void> done = admin->set_master_remote(link, root_user().uid);
            if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ++failures;
                return;
            }
            try {
                done.get();
            } catch (const std::exception &) {
                ++failures;
            }
        }
    };
    std::thread a(administer, first), b(administer, second);
    auto client = make_client();
    for (int i = 0; i < 20; ++i) {
        uint32_t id = client->connect("127.0.0.1");
        if (id == 0)
            ++failures;
        else
            client->disconnect(id);
    }
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server->get_master().uid, root_user().uid);
}

} // namespace

namespace {

// A link the server accepted that sends nothing for the idle limit is ended;
// one that keeps sending stays. Without the setting nothing is ended.
TEST(IdleLinks, AnAcceptedLinkThatStaysSilentIsEndedAfterTheIdleLimit) {
    auto server = make_server();
    auto client = make_client();
    const uint32_t quiet_before = client->connect("127.0.0.1");
    ASSERT_NE(quiet_before, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server->set_idle_limit(300);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t quiet = client->connect("127.0.0.1");
    const uint32_t chatty = client->connect("127.0.0.1");
    ASSERT_NE(quiet, 0u);
    ASSERT_NE(chatty, 0u);
    for (int i = 0; i < 10; ++i) {
        client->send_data(chatty, text_bytes("still here"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(client_events().wait_disconnects(quiet, 1));
    EXPECT_TRUE(client_events().wait_disconnects(quiet_before, 1))
        << "the limit counts for links already open";
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_EQ(client->list_connections(), std::vector<uint32_t>{chatty});
    EXPECT_EQ(server->list_connections().size(), 1u);
}

} // namespace
