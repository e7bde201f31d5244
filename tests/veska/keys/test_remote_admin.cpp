// Remote user administration between real nodes over loopback on the node
// port, and against hand-driven peers for what a node of ours never sends.
#include "connection.h"
#include "keys_test_util.h"
#include "socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <thread>

using namespace veska;
using namespace keys_test;

namespace {

const char refusal[] = "access denied: only this node's master may administer its users";
const auto answer_wait = std::chrono::seconds(5);

// Ids for connections made by hand, far from the nodes' own.
uint32_t next_hand_id() {
    static uint32_t id = 0x7e000000u;
    return ++id;
}

const user_t &builtin(const char *name) {
    for (const user_t &user : predefined_users)
        if (user.name == name) return user;
    throw std::logic_error("no such built-in user");
}

template <class T> T value_of(std::future<T> future) {
    if (future.wait_for(answer_wait) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
}

// The text of the failure the future ends with ("" when it succeeds).
template <class T> std::string failure_of(std::future<T> future) {
    return error_of([&] { value_of(std::move(future)); });
}

// A server node and a client node whose masters are the same built-in user,
// linked over loopback.
class RemoteAdmin : public ::testing::Test {
  protected:
    std::unique_ptr<Veska> server;
    std::unique_ptr<Veska> client;
    uint32_t link = 0;

    void SetUp() override {
        server = std::make_unique<Veska>("", true);
        server->connect();
        client = std::make_unique<Veska>("", false);
    }
    void link_up() {
        link = client->connect("127.0.0.1");
        ASSERT_NE(link, 0u);
    }
    // The server's id of the one link it holds.
    uint32_t server_side() {
        for (int i = 0; i < 500 && server->list_connections().empty(); ++i)
            sleep_ms(10);
        return server->list_connections().at(0);
    }

    // The five requests, each reduced to its outcome's failure text.
    std::vector<std::pair<const char *, std::function<std::string(Veska &, uint32_t)>>>
    every_request(const user_id_t &target) {
        return {
            {"add",
             [](Veska &n, uint32_t id) { return failure_of(n.add_user_remote(id, "eve", random_key())); }},
            {"del", [target](Veska &n, uint32_t id) { return failure_of(n.del_user_remote(id, target)); }},
            {"change key",
             [target](Veska &n, uint32_t id) {
                 return failure_of(n.change_key_remote(id, target, random_key()));
             }},
            {"set master",
             [target](Veska &n, uint32_t id) { return failure_of(n.set_master_remote(id, target)); }},
            {"list", [](Veska &n, uint32_t id) { return failure_of(n.list_users_remote(id)); }},
        };
    }
};

TEST_F(RemoteAdmin, AddListChangeKeyAndDeleteOnThePeer) {
    link_up();
    const std::string name(128, 'n'); // fills the field: no terminator on the wire
    const aes_key_t key = random_key();
    const user_id_t id = value_of(client->add_user_remote(link, name, key));
    // A random (version 4) UUID: a time-based one would carry the host's hardware address.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(server->add_user_local("local", random_key())[6] >> 4, 4);

    user_t added = named(server->list_users_local(), name);
    EXPECT_EQ(added.uid, id);
    EXPECT_EQ(added.key, key);
    EXPECT_EQ(added.role, role_user);

    std::vector<user_t> remote = value_of(client->list_users_remote(link));
    EXPECT_EQ(remote.size(), predefined_users.size() + 2);
    EXPECT_TRUE(same_users(remote, server->list_users_local()));

    const aes_key_t other_key = random_key();
    value_of(client->change_key_remote(link, id, other_key));
    EXPECT_EQ(server->key_by_uid(id), other_key);

    value_of(client->del_user_remote(link, id));
    EXPECT_EQ(error_of([&] { server->key_by_uid(id); }), "key not found");
    EXPECT_EQ(server->get_master().uid, builtin("root-user").uid);
}

TEST_F(RemoteAdmin, RefusedBeforeSending) {
    link_up();
    const std::vector<user_t> before = server->list_users_local();
    EXPECT_EQ(error_of([&] { client->add_user_remote(link, std::string(129, 'n'), random_key()); }),
              "Username is too long");
    for (auto &request : every_request(user_id_t{})) {
        SCOPED_TRACE(request.first);
        EXPECT_EQ(error_of([&] { request.second(*client, link + 1); }), "Connection not found");
    }
    // Nothing went out: the next answer is the list's own.
    EXPECT_TRUE(same_users(value_of(client->list_users_remote(link)), before));
}

// An add that the peer's database cannot take is a failure, never an id of
// no user.
TEST_F(RemoteAdmin, AddOfKeyAlreadyHeldFailsAndAddsNothing) {
    link_up();
    const std::vector<user_t> before = server->list_users_local();
    EXPECT_TRUE(has(failure_of(client->add_user_remote(link, "copycat", builtin("test-user-01").key)),
                    "UNIQUE constraint failed: Users.key"));
    EXPECT_TRUE(same_users(server->list_users_local(), before));
}

TEST_F(RemoteAdmin, ListAnswerHoldsOneRecordOf177BytesPerUser) {
    link_up();
    std::vector<uint8_t> empty;
    message_t answer = on_list_users_remote(server_side(), *server, empty);
    EXPECT_EQ(answer.type, PacketAckSuccess);
    ASSERT_EQ(answer.data.size(), 708u);
    const user_t &root = builtin("root-user");
    const uint8_t *record = answer.data.data() + 3 * 177; // in table order
    EXPECT_TRUE(std::equal(root.uid.begin(), root.uid.end(), record));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record + 32), 9), "root-user");
    EXPECT_TRUE(std::all_of(record + 41, record + 160, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(root.key.begin(), root.key.end(), record + 160));
    EXPECT_EQ(record[176], role_master);
}

// Requests of every type with a payload one byte off, sent by hand over a
// link of the client node.
TEST_F(RemoteAdmin, WrongPayloadLengthsAreAnsweredAndChangeNothing) {
    std::unique_ptr<Socket> sock(new Socket);
    sock->create(SOCK_STREAM);
    ASSERT_TRUE(sock->connect("127.0.0.1", node_port, 5000));
    const uint32_t id = next_hand_id();
    SuperConnection *raw = new SuperConnection(client.get(), sock.release(), id, true, bcast_data_t());
    client->add_connection(id, raw); // the node owns it from here

    const std::vector<user_t> before = server->list_users_local();
    const std::pair<link_pkt, size_t> cases[] = {
        {PacketAddUser, 143}, {PacketAddUser, 145},  {PacketDelUser, 31},
        {PacketDelUser, 33},  {PacketChangeKey, 47}, {PacketChangeKey, 49},
        {PacketSetMaster, 0}, {PacketSetMaster, 33}, {PacketListUsers, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        std::future<std::pair<bool, std::string>> got = answer->get_future();
        std::vector<uint8_t> payload(c.second, 0);
        raw->send_packet_ack(
            c.first, payload,
            [answer](std::vector<uint8_t>) {
                answer->set_value({true, ""});
            },
            [answer](std::vector<uint8_t> text) {
                answer->set_value({false, std::string(text.begin(), text.end())});
            });
        ASSERT_EQ(got.wait_for(answer_wait), std::future_status::ready);
        EXPECT_EQ(got.get(), std::make_pair(false, std::string("incorrect message length")));
    }
    EXPECT_TRUE(same_users(server->list_users_local(), before));
}

TEST_F(RemoteAdmin, OrdinaryUserIsRefused) {
    const user_t &ordinary = builtin("test-user-01");
    client->set_master_local(ordinary.uid); // the client now announces an ordinary user of the server
    link_up();
    const std::vector<user_t> before = server->list_users_local();
    for (auto &request : every_request(builtin("test-user-02").uid)) {
        SCOPED_TRACE(request.first);
        EXPECT_EQ(request.second(*client, link), refusal);
    }
    EXPECT_TRUE(same_users(server->list_users_local(), before));
}

// The client's master has the all-zero id, which is also what a link the
// client opened records as its peer: only the link's direction refuses.
TEST_F(RemoteAdmin, RequestOnLinkTheAnsweringNodeOpenedIsRefused) {
    const aes_key_t key = random_key();
    server->add_user_local("zero", key, user_id_t{}, role_user);
    client->add_user_local("zero", key, user_id_t{}, role_user);
    client->set_master_local(user_id_t{});
    link_up();
    const uint32_t back = server_side();
    const std::vector<user_t> before = client->list_users_local();
    for (auto &request : every_request(builtin("test-user-02").uid)) {
        SCOPED_TRACE(request.first);
        EXPECT_EQ(request.second(*server, back), refusal);
    }
    EXPECT_TRUE(same_users(client->list_users_local(), before));
}

TEST_F(RemoteAdmin, FormerMasterIsRefused) {
    link_up();
    const user_t &successor = builtin("test-user-01");
    value_of(client->set_master_remote(link, successor.uid));
    EXPECT_EQ(server->get_master().uid, successor.uid);
    EXPECT_EQ(failure_of(client->list_users_remote(link)), refusal);
}

// Neither a master the node does not hold nor deleting the master can lock
// the node out: both are answered with a failure and change nothing.
TEST_F(RemoteAdmin, MasterCannotBeLockedOut) {
    link_up();
    const std::vector<user_t> before = server->list_users_local();
    const user_id_t master = server->get_master().uid;
    user_id_t unknown{};
    unknown.fill(0xab);
    EXPECT_EQ(failure_of(client->set_master_remote(link, unknown)), "no such user");
    EXPECT_EQ(failure_of(client->del_user_remote(link, master)), "the node's master cannot be deleted");
    EXPECT_TRUE(same_users(server->list_users_local(), before));
    EXPECT_TRUE(same_users(value_of(client->list_users_remote(link)), before));
}

// Without a master the peer serves no one, not even a user whose id is the
// all-zero id that stands for "no master".
TEST_F(RemoteAdmin, NodeWithoutMasterServesNobody) {
    const aes_key_t key = random_key();
    server->add_user_local("zero", key, user_id_t{}, role_user);
    server->del_user_local(server->get_master().uid);
    ASSERT_EQ(server->get_master().role, 0);

    Veska zero("", false);
    zero.add_user_local("zero", key, user_id_t{}, role_user);
    zero.set_master_local(user_id_t{});
    const uint32_t zero_link = zero.connect("127.0.0.1");
    ASSERT_NE(zero_link, 0u);
    EXPECT_EQ(failure_of(zero.list_users_remote(zero_link)), refusal);
}

// A peer driven by hand on the node port: it accepts one link, runs the
// server side of the initial exchange and then script.
class HandPeer {
  public:
    explicit HandPeer(std::function<void(Connection &)> script) {
        listener.create(SOCK_STREAM);
        EXPECT_TRUE(set_socket_reuseaddr(listener));
        listener.bind(node_port);
        listener.listen(1);
        thread = std::thread([this, script] {
            try {
                std::unique_ptr<Socket> sock(new Socket);
                listener.accept(*sock);
                Connection connection(&keys, sock.release(), next_hand_id(), false);
                connection.initial_exchange(bcast_data_t());
                script(connection);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "hand peer: " << e.what();
            }
        });
    }
    ~HandPeer() { thread.join(); }

  private:
    Veska keys{"", false}; // the built-in users, for the exchange
    Socket listener;
    std::thread thread;
};

// Answers the next request with type and payload.
void answer_next(Connection &connection, link_pkt type, std::vector<uint8_t> payload) {
    message_t request = connection.recv_packet();
    payload.insert(payload.end(), request.data.end() - 16, request.data.end());
    connection.send_packet(type, payload);
}

std::vector<uint8_t> text_bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

class HandAnswers : public ::testing::Test {
  protected:
    std::unique_ptr<Veska> client = std::make_unique<Veska>("", false);
};

// The answers a node of ours never sends, read without reading past them.
TEST_F(HandAnswers, RepliesAreReadAsTheyAre) {
    std::vector<uint8_t> two_records(2 * 177, 0);
    std::fill(two_records.begin() + 32, two_records.begin() + 160, 'x'); // a name filling its field
    two_records[176] = role_master;
    two_records[177 + 32] = 'y';
    two_records[2 * 177 - 1] = role_user;
    HandPeer peer([&](Connection &c) {
        answer_next(c, PacketAckSuccess, std::vector<uint8_t>(178, 0));
        answer_next(c, PacketAckSuccess, two_records);
        answer_next(c, PacketAckSuccess, {});
        answer_next(c, PacketAckSuccess, std::vector<uint8_t>(31, 0));
        answer_next(c, PacketAckFailure, text_bytes("bare text"));
        answer_next(c, PacketAckFailure, {});
    });
    const uint32_t link = client->connect("127.0.0.1");
    ASSERT_NE(link, 0u);

    EXPECT_EQ(failure_of(client->list_users_remote(link)), "mailformed reply received");
    std::vector<user_t> users = value_of(client->list_users_remote(link));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, std::string(128, 'x'));
    EXPECT_EQ(users[0].role, role_master);
    EXPECT_EQ(users[1].name, "y");
    EXPECT_EQ(users[1].role, role_user);
    EXPECT_TRUE(value_of(client->list_users_remote(link)).empty());
    EXPECT_EQ(failure_of(client->add_user_remote(link, "short", random_key())), "mailformed reply received");
    EXPECT_EQ(failure_of(client->del_user_remote(link, user_id_t{})), "bare text");
    EXPECT_EQ(failure_of(client->set_master_remote(link, user_id_t{})), "");
}

TEST_F(HandAnswers, OutstandingRequestsBreakWhenTheLinkGoes) {
    HandPeer peer([](Connection &c) {
        c.recv_packet();
        c.recv_packet(); // and leaves without answering
    });
    const uint32_t link = client->connect("127.0.0.1");
    ASSERT_NE(link, 0u);
    std::future<std::vector<user_t>> list = client->list_users_remote(link);
    std::future<void> del = client->del_user_remote(link, user_id_t{});
    ASSERT_EQ(list.wait_for(answer_wait), std::future_status::ready);
    ASSERT_EQ(del.wait_for(answer_wait), std::future_status::ready);
    auto broken = [](const std::function<void()> &get) {
        try {
            get();
        } catch (const std::future_error &e) {
            return e.code() == std::future_errc::broken_promise;
        }
        return false;
    };
    EXPECT_TRUE(broken([&] { list.get(); }));
    EXPECT_TRUE(broken([&] { del.get(); }));
}

} // namespace
