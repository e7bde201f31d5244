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
    EXPECT_NE(client->connect("127.0.0.1", ""), 0u);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(BadPeers, HandshakesBeyondTheCapAreClosedAtOnce) {
    std::atomic<int> refusals{0};
    static std::atomic<int> *counter;
    counter = &refusals;
    auto server = make_server();
    server->set_refused_handler([](const std::string &peer, const std::string &reason) {
        if (peer == "127.0.0.1" && reason == "too many initial exchanges in progress") ++*counter;
    });
    std::vector<std::unique_ptr<Socket>> silent;
    for (unsigned i = 0; i < Veska::max_handshakes; ++i) {
        silent.emplace_back(new Socket);
        silent.back()->create(SOCK_STREAM);
        silent.back()->connect("127.0.0.1", node_port);
        // Paced, so that the listener's short backlog never overflows.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The next one is closed at once, once the server has taken up all of them.
    bool refused = false;
    auto start = std::chrono::steady_clock::now();
    while (!refused && seconds_since(start) < 5) {
        Socket extra;
        extra.create(SOCK_STREAM);
        extra.connect("127.0.0.1", node_port);
        refused = closed_within(extra, 500);
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(refusals.load(), 1);
    // A closed silent peer frees its place.
    silent.pop_back();
    auto client = make_client();
    EXPECT_TRUE(eventually([&] { return client->connect("127.0.0.1", "") != 0; }));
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
    Veska server("", true, false);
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

TEST(BadPeers, ConcurrentAdministrationAndHandshakesKeepTheKeyDatabaseConsistent) {
    auto server = make_server();
    auto admin = make_client();
    uint32_t first = admin->connect("127.0.0.1", ""), second = admin->connect("127.0.0.1", "");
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
        uint32_t id = client->connect("127.0.0.1", "");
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
    const uint32_t quiet_before = client->connect("127.0.0.1", "");
    ASSERT_NE(quiet_before, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server->set_idle_limit(300);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t quiet = client->connect("127.0.0.1", "");
    const uint32_t chatty = client->connect("127.0.0.1", "");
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
