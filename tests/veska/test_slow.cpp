// Time limits against silent or stalled peers, and many connections in a
// row. Each case takes around ten seconds.
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

#include <sys/socket.h>

#include <atomic>

using namespace veska;
using namespace veska_test;

namespace {

TEST(SilentPeer, ServerThatNeverAnswersFailsTheConnect) {
    auto client = make_client();
    Socket listener;
    listener.create(SOCK_STREAM);
    EXPECT_TRUE(set_socket_reuseaddr(listener));
    listener.bind(node_port, "127.0.0.1");
    listener.listen(1);
    Socket accepted;
    std::thread acceptor([&] { listener.accept(accepted); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->connect("127.0.0.1"), 0u);
    double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 9.0);
    EXPECT_LT(elapsed, 15.0);
    acceptor.join();
}

TEST(SilentPeer, TricklingClientIsDroppedTenSecondsAfterTheAccept) {
    auto server = make_server();
    Socket trickler;
    trickler.create(SOCK_STREAM);
    trickler.connect("127.0.0.1", node_port);
    auto start = std::chrono::steady_clock::now();
    // The preamble at once (it has two seconds of its own), then one byte of
    // the first packet every two seconds: each receive of the server gets
    // something well within ten seconds.
    trickler.send_all(root_user().uid.data(), root_user().uid.size());
    trickler.send_all(bytes(16, 7).data(), 16);
    bool dropped = false;
    while (!dropped && seconds_since(start) < 20) {
        const uint8_t byte = 0;
        try {
            trickler.send(&byte, 1, 0);
            if (trickler.wait_readable(2000)) dropped = true; // closed by the server
        } catch (const CryptoPP::Exception &) {
            dropped = true;
        }
    }
    double elapsed = seconds_since(start);
    EXPECT_TRUE(dropped);
    EXPECT_GT(elapsed, 9.0);
    EXPECT_LT(elapsed, 12.5);
    EXPECT_TRUE(server_reports().wait_for("in the last second: initial exchange took too long"));
}

TEST(StalledPeer, PeerThatStopsReadingFailsOnlyItsOwnLink) {
    auto server = make_server();
    ScriptedPeer stalled(root_user()); // never reads after the exchange
    ASSERT_TRUE(eventually([&] { return server->list_connections().size() == 1; }));
    uint32_t stalled_id = server->list_connections()[0];
    auto client = make_client();
    uint32_t healthy = client->connect("127.0.0.1");
    ASSERT_NE(healthy, 0u);

    bytes chunk(1 << 20, 0x5a);
    auto start = std::chrono::steady_clock::now();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        try {
            server->send_data(stalled_id, chunk);
        } catch (const std::exception &) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(seconds_since(start), 25.0);
    // The failed link ends; the other one carries on.
    EXPECT_TRUE(server_events().wait_disconnects(stalled_id, 1));
    client->send_data(healthy, text_bytes("fine"));
    EXPECT_TRUE(server_events().wait_data(1));
}

TEST(ManyLinks, TenThousandCyclesLeaveNothingBehind) {
    // No recording handlers: they would keep what they saw.
    auto server = std::make_unique<Veska>("", true);
    server->connect();
    auto client = std::make_unique<Veska>("", false);
    auto settle = [&] {
        EXPECT_TRUE(eventually([&] { return server->list_connections().empty(); }, 10000));
        // The last receive threads finish and free their objects.
        EXPECT_TRUE(eventually([] {
            std::lock_guard<std::mutex> lock(Countable::global_mutex);
            return Countable::map.empty();
        }));
        sleep_ms(100);
    };
    auto cycle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            uint32_t id = client->connect("127.0.0.1");
            ASSERT_NE(id, 0u) << "cycle " << i;
            client->send_data(id, bytes{1, 2, 3});
            client->disconnect(id);
        }
    };
    cycle(1000);
    settle();
    size_t descriptors = open_descriptors();
    size_t in_use = heap_in_use();
    size_t resident = resident_kib();
    cycle(9000);
    settle();
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(client->list_connections().empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // they keep their own heaps
    // Heap in use is the strict measure (under 15 bytes a cycle); resident
    // memory only coarsely, since each new thread may touch pages of another
    // malloc arena.
    EXPECT_LT(heap_in_use(), in_use + 128 * 1024) << "grew from " << in_use << " bytes";
    EXPECT_LT(resident_kib(), resident + 16 * 1024) << "grew from " << resident << " KiB";
#else
    (void)in_use;
    (void)resident;
#endif
}

} // namespace
