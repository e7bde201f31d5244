// tovix-keys end to end: its local commands on key files in a temporary
// directory, and its remote commands against tovix-adapter running on a key
// file, over loopback on the node port.
#include "keys_test_util.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace veska;
using namespace keys_test;

namespace {

// The hexadecimal text after "label " in output.
std::string field(const std::string &output, const std::string &label, size_t digits) {
    // The label is placed directly into the pattern, followed by a space and exactly digits
    // lowercase hex characters; the first match wins, and no match gives "". For example,
    // field("added 3f…", "added", 64) returns the 64 digits after "added ".
    std::smatch m;
    std::regex pattern(label + " ([0-9a-f]{" + std::to_string(digits) + "})");
    return std::regex_search(output, m, pattern) ? m[1].str() : "";
}

// Lowercase hex, high nibble first, two characters per byte (0x3c becomes "3c"), so its output can
// be compared with what field extracts.
std::string hex(const aes_key_t &key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : key) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

class KeysTool : public ::testing::Test {
  protected:
    TempDir dir;

    // Prepends the tool's path to args; input is handed to run along with them, and commands given
    // "-" read their key from it.
    Result keys(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), TOVIX_KEYS);
        return run(args, input);
    }
    // Succeeds, or fails the test showing what the tool said.
    std::string ok(const std::vector<std::string> &args, const std::string &input = "") {
        Result r = keys(args, input);
        // EXPECT rather than ASSERT, so a failed command still returns its output and the test
        // goes on.
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    // Fails with status 1 and a message holding text.
    void fails(const std::vector<std::string> &args, const std::string &text) {
        Result r = keys(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, text));
    }
};

TEST_F(KeysTool, LocalCommands) {
    const std::string file = dir.file("a.keys");
    EXPECT_TRUE(has(ok({"create", file, "--name", "admin"}), "master "));
    EXPECT_EQ(mode_of(file), 0600u);
    fails({"create", file}, "key file already exists");

    // A random key is shown once; listing masks it unless asked.
    const std::string added = ok({"add", file, "bob"});
    // A key is 32 hex digits (16 bytes), while a user id is 64 digits (32 bytes).
    const std::string bob_key = field(added, "key", 32);
    const std::string bob_id = field(added, "added", 64);
    ASSERT_FALSE(bob_key.empty());
    EXPECT_EQ(hex(named(users_of(file), "bob").key), bob_key);
    const std::string listed = ok({"list", file});
    // The mask is 32 asterisks, the same width as a shown key, so the columns line up either way.
    EXPECT_TRUE(has(listed, bob_id + "  user    ********************************  bob"));
    EXPECT_FALSE(has(listed, bob_key));
    EXPECT_TRUE(has(ok({"list", file, "--show-keys"}), bob_id + "  user    " + bob_key + "  bob"));

    // Bob's key passed through "-" is still a duplicate, so this path fails with status 1 just
    // like the direct key on the next line.
    EXPECT_EQ(keys({"add", file, "carol", "--key", "-"}, bob_key + "\n").status, 1);
    fails({"add", file, "carol", "--key", bob_key}, "duplicate key");
    fails({"add", file, "carol", "--key", "12"}, "a key is 32 hexadecimal digits");
    const std::string new_key(32, 'c');
    // A key read from input must not be echoed back in the output.
    EXPECT_FALSE(has(ok({"change-key", file, "bob", "--key", "-"}, new_key + "\n"), new_key));
    EXPECT_EQ(hex(named(users_of(file), "bob").key), new_key);

    fails({"del", file, "nobody"}, "unknown user nobody");
    // The master cannot be deleted until set-master moves that role to bob, which also demotes
    // admin to a user; deleting admin then leaves one user.
    fails({"del", file, "admin"}, "admin is the master");
    ok({"set-master", file, bob_id});
    EXPECT_EQ(named(users_of(file), "bob").role, role_master);
    EXPECT_EQ(named(users_of(file), "admin").role, role_user);
    ok({"del", file, "admin"});
    EXPECT_EQ(users_of(file).size(), 1u);

    // Export, import and conversion of a legacy file.
    const std::string bob_file = dir.file("bob.keys");
    ok({"export", file, "bob", bob_file});
    EXPECT_EQ(mode_of(bob_file), 0600u);
    // Exporting again into the same file fails because it now holds bob.
    fails({"export", file, "bob", bob_file}, "already holds users");
    const std::string other = dir.file("other.keys");
    ok({"create", other});
    ok({"import", other, bob_file});
    EXPECT_EQ(named(users_of(other), "bob").role, role_user);
    // A second import of the same user adds nothing and is reported as a failure.
    fails({"import", other, bob_file}, "(nothing imported)");

    const std::string legacy = dir.file("old.cfg");
    {
        // Each legacy record is a 32-byte NUL-padded name ("old-master" 10+22, "old-user" 8+24)
        // followed by a 16-byte key, 48 bytes in all. Two records give "converted 2 user(s)", and
        // the first becomes master.
        std::ofstream out(legacy, std::ios::binary);
        out << std::string("old-master") << std::string(22, '\0') << std::string(16, 'k')
            << std::string("old-user") << std::string(24, '\0') << std::string(16, 'u');
    }
    const std::string converted = dir.file("converted.keys");
    EXPECT_TRUE(has(ok({"convert", legacy, converted}), "converted 2 user(s)"));
    EXPECT_EQ(named(users_of(converted), "old-master").role, role_master);
    EXPECT_EQ(named(users_of(converted), "old-user").role, role_user);

    fails({"list", dir.file("missing.keys")}, "no such file");
    // The legacy file exists but is not in key-file format.
    fails({"list", legacy}, "not a key file");
    fails({"convert", dir.file("missing.cfg"), dir.file("x.keys")}, "bad binary config file");
    // Usage errors exit with 2, apart from command failures, which exit with 1.
    EXPECT_EQ(keys({}).status, 2);
    EXPECT_EQ(keys({"list"}).status, 2);
}

// tovix-adapter on a key file whose master is "admin"; the tool acts as
// admin from an exported copy of that user.
TEST_F(KeysTool, RemoteCommandsAgainstAdapter) {
    const std::string served = dir.file("adapter.keys");
    const std::string admin = dir.file("admin.keys");
    const std::string bob = dir.file("bob.keys");
    ok({"create", served, "--name", "admin", "--builtin-users"});
    ok({"add", served, "bob"});
    ok({"export", served, "admin", admin});
    ok({"export", served, "bob", bob});

    // Remote commands start only after the adapter has printed "listening".
    Process adapter({TOVIX_ADAPTER, "--keyfile", served, "--device", "1=udp://127.0.0.1:9"});
    ASSERT_TRUE(has(adapter.read_until("listening", 5000), "listening"));
    auto remote = [](const std::string &keyfile, std::vector<std::string> args) {
        args.insert(args.begin(), {"remote", "127.0.0.1", "--keyfile", keyfile});
        return args;
    };

    const std::string added = ok(remote(admin, {"add", "carol"}));
    const std::string carol_id = field(added, "added", 64);
    ASSERT_FALSE(field(added, "key", 32).empty());
    const std::string listed = ok(remote(admin, {"list"}));
    EXPECT_TRUE(has(listed, carol_id + "  user    ********************************  carol"));
    EXPECT_TRUE(has(listed, "  master  ********************************  admin"));
    EXPECT_TRUE(has(listed, "root-user"));
    const std::string carol_key(32, 'a');
    ok(remote(admin, {"change-key", "carol", "--key", carol_key}));
    EXPECT_TRUE(has(ok(remote(admin, {"list", "--show-keys"})), carol_key + "  carol"));

    // Bob is an ordinary user, so the adapter refuses him even though it knows him.
    fails(remote(bob, {"list"}), "refused: access denied");
    fails(remote(admin, {"del", "nobody"}), "unknown user nobody");
    fails(remote(admin, {"add", "dave", "--key", carol_key}), "duplicate key");
    ok(remote(admin, {"del", "bob"}));
    // Once bob is deleted, the adapter no longer accepts his key at all, which gives a different
    // message from the refusal at 147.
    fails(remote(bob, {"list"}), "did not accept bob");
    ok(remote(admin, {"set-master", "root-user"}));
    // With root-user as master, admin is now an ordinary user and is refused.
    fails(remote(admin, {"list"}), "refused: access denied");

    // Every change reached the adapter's key file.
    adapter.stop();
    std::vector<user_t> users = users_of(served);
    EXPECT_EQ(hex(named(users, "carol").key), carol_key);
    // Bob was deleted through the adapter, so he is expected here with role 0.
    EXPECT_EQ(named(users, "bob").role, 0);
    EXPECT_EQ(named(users, "root-user").role, role_master);
    EXPECT_EQ(named(users, "admin").role, role_user);
}

// --link chooses the link version of remote commands, as it does for the adapter.
TEST_F(KeysTool, RemoteCommandsTakeTheLinkVersion) {
    const std::string served = dir.file("adapter.keys");
    const std::string admin = dir.file("admin.keys");
    ok({"create", served, "--name", "admin"});
    ok({"export", served, "admin", admin});
    // The adapter accepts only link version v2.
    Process adapter({TOVIX_ADAPTER, "--keyfile", served, "--link", "v2", "--device", "1=udp://127.0.0.1:9"});
    ASSERT_TRUE(has(adapter.read_until("listening", 5000), "listening"));
    // Both an explicit v2 and "any" reach the v2-only adapter.
    for (const char *link : {"v2", "any"})
        EXPECT_TRUE(has(ok({"remote", "127.0.0.1", "--keyfile", admin, "--link", link, "list"}), "admin"))
            << link;
    // A v1 client is turned away at the link, and the adapter logs the refusal.
    fails({"remote", "127.0.0.1", "--keyfile", admin, "--link", "v1", "list"}, "did not accept admin");
    EXPECT_TRUE(has(adapter.read_until("first link version refused", 5000), "first link version refused"));
    // An unknown link version is a usage error (status 2), caught before anything is sent.
    Result wrong = keys({"remote", "127.0.0.1", "--keyfile", admin, "--link", "v9", "list"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(has(wrong.output, "--link takes v1, v2 or any, not v9")) << wrong.output;
}

} // namespace
