// The key database of a node: schema, triggers, local operations and the
// built-in users, on real SQLite databases.
#include "veska_test_util.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace veska;
using namespace veska_test;

namespace {

// Copies the name's bytes into a zero-filled id, so the name must fit in user_id_t; "u1" gives
// 'u', '1' and then zeros.
user_id_t id_of(const std::string &name) {
    user_id_t id{};
    std::copy(name.begin(), name.end(), id.begin());
    return id;
}

// Byte i of the key is seed + i, wrapping at 256; key_of(20) starts 20, 21, 22, so different seeds
// give different keys.
aes_key_t key_of(uint8_t seed) {
    aes_key_t key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed + i);
    return key;
}

// Only std::runtime_error is caught, so any other exception still fails the test; "(no error)"
// lets a missing throw show up as a plain string mismatch.
std::string error_of(const std::function<void()> &operation) {
    try {
        operation();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

class KeyDatabase : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each test starts from a node holding only the
    // built-in users.
    Veska node{"", false};
};

// list_users_local returns the users in the order of predefined_users, and only the last one,
// root-user, has role_master.
TEST_F(KeyDatabase, NewNodeHoldsTheBuiltInUsers) {
    std::vector<user_t> users = node.list_users_local();
    ASSERT_EQ(users.size(), 4u);
    const char *names[] = {"test-user-01", "test-user-02", "test-user-03", "root-user"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(users[i].name, names[i]);
        EXPECT_EQ(users[i].uid, id_of(names[i]));
        EXPECT_EQ(users[i].key, predefined_users[i].key);
        EXPECT_EQ(users[i].role, i == 3 ? role_master : role_user);
    }
    user_t master = node.get_master();
    EXPECT_EQ(master.name, "root-user");
    EXPECT_EQ(node.key_by_uid(id_of("test-user-02")), predefined_users[1].key);
}

TEST_F(KeyDatabase, BuiltInKeysAreDistinct) {
    for (size_t i = 0; i < predefined_users.size(); ++i)
        for (size_t j = i + 1; j < predefined_users.size(); ++j)
            EXPECT_NE(predefined_users[i].key, predefined_users[j].key);
}

// 128 bytes is accepted and 129 is refused by all three forms of add_user_local, so exactly one
// row is added to the four built-in users.
TEST_F(KeyDatabase, NamesUpTo128Bytes) {
    std::string longest(128, 'n');
    std::string too_long(129, 'n');
    EXPECT_EQ(node.add_user_local(longest, key_of(1), id_of("u1"), role_user), id_of("u1"));
    EXPECT_EQ(error_of([&] { node.add_user_local(too_long, key_of(2), id_of("u2"), role_user); }),
              "name too long");
    EXPECT_EQ(error_of([&] { node.add_user_local(too_long, key_of(2), id_of("u2")); }), "name too long");
    EXPECT_EQ(error_of([&] { node.add_user_local(too_long, key_of(2)); }), "name too long");
    EXPECT_EQ(node.list_users_local().size(), 5u);
}

// The four-argument form and change_key_local throw a message naming the unique column they
// collide on, Users.uuid or Users.key.
TEST_F(KeyDatabase, DuplicateIdOrKey) {
    const user_t &existing = predefined_users[0];
    EXPECT_NE(
        error_of([&] { node.add_user_local("x", key_of(9), existing.uid, role_user); }).find("Users.uuid"),
        std::string::npos);
    EXPECT_NE(
        error_of([&] { node.add_user_local("x", existing.key, id_of("x"), role_user); }).find("Users.key"),
        std::string::npos);
    EXPECT_NE(error_of([&] { node.change_key_local(id_of("test-user-02"), existing.key); }).find("Users.key"),
              std::string::npos);
    // The three-argument form skips the row quietly and returns the given id.
    LogCapture log;
    EXPECT_EQ(node.add_user_local("x", existing.key, id_of("x")), id_of("x"));
    EXPECT_EQ(node.add_user_local("x", key_of(9), existing.uid), existing.uid);
    // The id is logged as decimal bytes: id_of("x") starts with 'x', which is 120, followed by
    // zeros.
    EXPECT_TRUE(log.contains("User created(uid:  120 0 0"));
    // Still four rows, so neither colliding row was stored.
    EXPECT_EQ(node.list_users_local().size(), 4u);
}

// A second master is refused when added, but set_master_local moves the role, so exactly one
// master remains, and repeating the call changes nothing.
TEST_F(KeyDatabase, OneMasterOnly) {
    EXPECT_EQ(error_of([&] { node.add_user_local("boss", key_of(7), id_of("boss"), role_master); }),
              "master already exists");
    node.set_master_local(id_of("test-user-01"));
    EXPECT_EQ(node.get_master().uid, id_of("test-user-01"));
    EXPECT_EQ(node.list_users_local([](user_t &u) { return u.role == role_master; }).size(), 1u);
    node.set_master_local(id_of("test-user-01"));
    EXPECT_EQ(node.get_master().uid, id_of("test-user-01"));
}

// Deleting or rekeying an unknown id is a silent no-op, while key_by_uid throws for it.
TEST_F(KeyDatabase, UnknownIds) {
    node.del_user_local(id_of("nobody"));
    node.change_key_local(id_of("nobody"), key_of(50));
    EXPECT_EQ(node.list_users_local().size(), 4u);
    EXPECT_EQ(error_of([&] { node.key_by_uid(id_of("nobody")); }), "key not found");
    // A master handed to nobody leaves the database without one.
    node.set_master_local(id_of("nobody"));
    user_t none = node.get_master();
    // With no master, get_master returns a default user: role 0, zero id and key, empty name.
    EXPECT_EQ(none.role, 0);
    EXPECT_EQ(none.uid, user_id_t{});
    EXPECT_EQ(none.key, aes_key_t{});
    EXPECT_TRUE(none.name.empty());
}

TEST_F(KeyDatabase, AddDeleteChangeAndList) {
    // Without an id, the node makes one; only its first 16 bytes are filled and the rest stay
    // zero.
    user_id_t id = node.add_user_local("generated", key_of(20));
    EXPECT_EQ(user_id_t(), [&] {
        user_id_t tail{};
        std::copy(id.begin() + 16, id.end(), tail.begin());
        return tail;
    }());
    EXPECT_NE(id, user_id_t{});
    EXPECT_EQ(node.key_by_uid(id), key_of(20));
    node.change_key_local(id, key_of(30));
    EXPECT_EQ(node.key_by_uid(id), key_of(30));
    // The filter gets each row by reference and its edits carry into the result, so every row
    // gains "!", but only the generated user is kept.
    auto renamed = node.list_users_local([&](user_t &u) {
        u.name += "!";
        return u.uid == id;
    });
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].name, "generated!");
    EXPECT_EQ(renamed[0].role, role_user);
    // A filter that is always false gives an empty list without throwing.
    EXPECT_TRUE(node.list_users_local([](user_t &) { return false; }).empty());
    node.del_user_local(id);
    EXPECT_EQ(node.list_users_local().size(), 4u);
}

// A database on a file, made by hand.
class KeyFile : public ::testing::Test {
  protected:
    // The pid and the test name keep the files of concurrent runs and of different tests apart.
    std::string path = "/tmp/veska_keydb_test_" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    sqlite3 *db = nullptr;
    void SetUp() override { ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
    // The handle is closed before the file is removed so that SQLite no longer holds it.
    void TearDown() override {
        sqlite3_close(db);
        std::remove(path.c_str());
    }
    void exec(const char *sql) {
        // The ASSERT only returns from exec, so the calling test continues after a failed
        // statement; the SQL is printed to show which one failed.
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
};

// init_db stores exactly the given users and adds no built-in ones; a second call on the same file
// throws because the schema already exists.
TEST_F(KeyFile, InitDbCreatesSchemaAndUsers) {
    LogCapture log;
    std::vector<user_t> users = {predefined_users[3], predefined_users[0]};
    init_db(db, users);
    EXPECT_TRUE(log.contains("Database initialized)"));
    Veska node(path, false);
    auto listed = node.list_users_local();
    ASSERT_EQ(listed.size(), 2u); // used unchanged: no built-in users added
    EXPECT_EQ(node.get_master().name, "root-user");
    EXPECT_NE(error_of([&] { init_db(db, {}); }).find("already exists"), std::string::npos);
}

// With no users at all, get_master still returns, with role 0.
TEST_F(KeyFile, EmptyDatabaseHasNoMaster) {
    init_db(db, {});
    Veska node(path, false);
    EXPECT_TRUE(node.list_users_local().empty());
    EXPECT_EQ(node.get_master().role, 0);
}

// The duplicate id makes init_db fail; sqlite3_get_autocommit is nonzero only when no transaction
// is left open.
TEST_F(KeyFile, FailedInitDbLeavesNoOpenTransaction) {
    std::vector<user_t> users = {predefined_users[0], predefined_users[0]}; // same id twice
    EXPECT_NE(error_of([&] { init_db(db, users); }).find("UNIQUE"), std::string::npos);
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
    // Later statements commit on their own again.
    exec("INSERT INTO Users VALUES (x'00', 'later', 2, x'01');");
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM Users;", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // Exactly one row: the partly initialised users were rolled back, and only the later insert
    // remains.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(other);
}

TEST_F(KeyFile, MalformedStoredValuesAreRefused) {
    init_db(db, {});
    // A 2-byte id is stored by hand behind the node's back; reading it must fail.
    exec("INSERT INTO Users VALUES (x'0102', 'short-id', 2, x'000102030405060708090a0b0c0d0e0f');");
    Veska node(path, false);
    EXPECT_EQ(error_of([&] { node.list_users_local(); }), "malformed user id in the key database");
    exec("DELETE FROM Users;");
    // 64 hex digits make a 32-byte id of 0x11 bytes, matching uid.fill(0x11) below.
    std::string id(64, '1');
    exec(("INSERT INTO Users VALUES (x'" + id + "', 'short-key', 1, x'0011');").c_str());
    user_id_t uid;
    uid.fill(0x11);
    EXPECT_EQ(error_of([&] { node.key_by_uid(uid); }), "malformed key in the key database");
    EXPECT_EQ(error_of([&] { node.get_master(); }), "malformed key in the key database");
    // SQLite stores this value as text, and it is refused even though it is 16 bytes long.
    exec("UPDATE Users SET key = 'text key 16 byte';");
    EXPECT_EQ(error_of([&] { node.key_by_uid(uid); }), "malformed key in the key database");
}

TEST(KeyFileMissing, NodeRefusesToStart) {
    // The directory does not exist, so the node's constructor throws.
    EXPECT_EQ(error_of([] { Veska node("/nonexistent/dir/keys.db", false); }), "cannot open sqlite");
}

// Two writers each hand the master role to the same user 2000 times while a reader checks that a
// master is always visible; any exception also counts as a failure.
TEST(KeyDatabaseThreads, NoStatementJoinsAnotherThreadsTransaction) {
    Veska node("", false);
    const user_t &master = predefined_users[3];
    std::atomic<int> failures{0}, ready{0};
    std::atomic<bool> done{false};
    // Each change of master is one transaction of two updates.
    auto change_master = [&] {
        ++ready;
        // Writers wait until all three threads have started, so their calls overlap with the
        // reader's.
        while (ready < 3)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            try {
                node.set_master_local(master.uid);
            } catch (const std::exception &) {
                ++failures;
            }
        }
    };
    std::thread a(change_master), b(change_master);
    std::thread reader([&] {
        ++ready;
        while (!done) {
            try {
                if (node.get_master().role != role_master) ++failures; // saw half a transaction
            } catch (const std::exception &) {
                ++failures;
            }
        }
    });
    a.join();
    b.join();
    // The reader stops only after both writers have finished.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
