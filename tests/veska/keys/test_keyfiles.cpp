// Key files (import, export, creation) and legacy configuration files, on
// real SQLite files in a temporary directory.
#include "keys_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace veska;
using namespace keys_test;

namespace {

// Each test gets its own temporary directory and an in-memory node; key files are written under
// dir and go with it.
class KeyFiles : public ::testing::Test {
  protected:
    TempDir dir;
    Veska node{"", false}; // in memory, with the built-in users
};

// Exporting writes the user as the file's master with mode 0600; importing that file into another
// node makes the user an ordinary one and keeps that node's own master.
TEST_F(KeyFiles, ExportedUserImportsAsOrdinaryUser) {
    aes_key_t key = random_key();
    user_id_t alice = node.add_user_local("alice", key);
    const std::string file = dir.file("alice.keys");
    node.export_user_to_keyfile(alice, file);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(is_keyfile(file));

    // The file holds alice alone, as its master; a node on it adds nothing.
    std::vector<user_t> in_file = users_of(file);
    ASSERT_EQ(in_file.size(), 1u);
    EXPECT_EQ(in_file[0].uid, alice);
    EXPECT_EQ(in_file[0].name, "alice");
    EXPECT_EQ(in_file[0].key, key);
    EXPECT_EQ(in_file[0].role, role_master);

    Veska other("", false);
    user_t master = other.get_master();
    other.import_users_from_keyfile(file);
    std::vector<user_t> users = other.list_users_local();
    // One more than the built-in users: only alice was added.
    EXPECT_EQ(users.size(), predefined_users.size() + 1);
    user_t imported = named(users, "alice");
    EXPECT_EQ(imported.uid, alice);
    EXPECT_EQ(imported.key, key);
    EXPECT_EQ(imported.role, role_user);
    // Equal master ids show that the import did not replace the receiving node's master.
    EXPECT_EQ(other.get_master().uid, master.uid);
}

TEST_F(KeyFiles, NodeOnKeyFileKeepsChangesAndNeverCreatesOne) {
    const std::string file = dir.file("node.keys");
    // Opening a missing path fails, and the next check shows that the failed open created no file.
    EXPECT_EQ(error_of([&] { Veska missing(file, false); }), "cannot open sqlite");
    EXPECT_FALSE(exists(file));

    user_t master = new_user("master", role_master);
    create_keyfile(file, {master});
    {
        Veska on_file(file, false);
        EXPECT_EQ(on_file.get_master().uid, master.uid);
        // Added while the node is open on the file; the scope closes the node before users_of
        // reads the file again.
        on_file.add_user_local("bob", random_key());
    }
    std::vector<user_t> users = users_of(file);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(named(users, "bob").role, role_user);
}

// A failed import adds none of the file's users and leaves neither a
// transaction nor the attached file behind: the next import works, and later
// changes of a node on a key file reach the file.
TEST_F(KeyFiles, FailedImportAddsNothingAndNextImportWorks) {
    const std::string own = dir.file("own.keys");
    create_keyfile(own, {new_user("master", role_master), new_user("existing")});
    // existing is read back from the file so that its id and key can be copied into the clashing
    // users below.
    const user_t existing = named(users_of(own), "existing");
    const std::string good = dir.file("good.keys");
    create_keyfile(good, {new_user("good", role_master)});

    user_t same_id = new_user("same-id");
    // same_id shares existing's id and same_key its key, so importing either into own should hit a
    // UNIQUE constraint.
    same_id.uid = existing.uid;
    user_t same_key = new_user("same-key");
    same_key.key = existing.key;
    const std::string no_table = dir.file("other.db");
    // A valid SQLite file without a Users table.
    ASSERT_EQ(sqlite_exec(no_table, "CREATE TABLE Other (x);"), "");
    const std::string crafted = dir.file("crafted.keys");
    // A function a schema may not call once the schema is not trusted; an
    // ordinary connection runs it.
    ASSERT_EQ(sqlite_exec(crafted, "CREATE VIEW Users AS SELECT randomblob(32) AS uuid, fts5_source_id() AS "
                                   "name, 2 AS role, randomblob(16) AS key;"),
              "");
    // Shows that an ordinary connection can attach the crafted file and read its view, so the
    // refusal below comes from the schema check and not from SQLite failing to read it.
    ASSERT_EQ(sqlite_exec(":memory:", "ATTACH '" + crafted + "' AS c; SELECT * FROM c.Users;"), "");

    struct Case {
        const char *what;
        std::vector<user_t> users; // written to a new key file; empty: file given
        std::string file;
        std::string error;
    };
    // Each error is matched as a substring of the thrown text through has.
    const Case cases[] = {
        {"duplicate id",
         {new_user("fresh-1", role_master), same_id},
         "",
         "UNIQUE constraint failed: Users.uuid"},
        {"duplicate key",
         {new_user("fresh-2", role_master), same_key},
         "",
         "UNIQUE constraint failed: Users.key"},
        {"no Users table", {}, no_table, "no such table: import_user_db.Users"},
        {"missing file", {}, dir.file("missing.keys"), "unable to open database"},
        {"crafted schema", {}, crafted, "refused: it holds a view"},
    };
    Veska on_file(own, false);
    const std::vector<user_t> before = on_file.list_users_local();
    int n = 0;
    // After every failed import the node's users must still equal before, field by field and in
    // order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = c.file;
        if (file.empty()) {
            // Cases with users each get a fresh numbered file: bad0.keys, then bad1.keys.
            file = dir.file("bad" + std::to_string(n++) + ".keys");
            create_keyfile(file, c.users);
        }
        EXPECT_TRUE(has(error_of([&] { on_file.import_users_from_keyfile(file); }), c.error));
        EXPECT_TRUE(same_users(on_file.list_users_local(), before));
    }
    // The failed import of a missing file did not create it.
    EXPECT_FALSE(exists(dir.file("missing.keys")));

    // A successful import after the failures, then a local add; both reach the file, read through
    // a new node as two more users than before.
    on_file.import_users_from_keyfile(good);
    on_file.add_user_local("late", random_key());
    std::vector<user_t> users = users_of(own);
    EXPECT_EQ(users.size(), before.size() + 2);
    EXPECT_EQ(named(users, "good").role, role_user);
    EXPECT_EQ(named(users, "late").role, role_user);
}

// Each row of an imported file must be a user this node can hold; one that
// is not refuses the whole file, and the node's users stay as they were.
TEST_F(KeyFiles, ImportRefusesAFileWithAnyMalformedRow) {
    const struct {
        const char *what;
        const char *change; // applied to the file's ordinary user
    } cases[] = {
        {"id of 31 bytes", "UPDATE Users SET uuid = randomblob(31) WHERE role = 2;"},
        {"id as text", "UPDATE Users SET uuid = hex(randomblob(16)) WHERE role = 2;"},
        {"key of 17 bytes", "UPDATE Users SET key = randomblob(17) WHERE role = 2;"},
        {"key as text", "UPDATE Users SET key = '0123456789abcdef' WHERE role = 2;"},
        {"name of 129 bytes", "UPDATE Users SET name = substr(hex(zeroblob(65)), 1, 129) WHERE role = 2;"},
        {"name as BLOB", "UPDATE Users SET name = X'41' WHERE role = 2;"},
        {"unknown role", "UPDATE Users SET role = 3 WHERE role = 2;"},
        {"role as text", "UPDATE Users SET role = 'x' WHERE role = 2;"},
    };
    // The in-memory fixture node is the importer; its users must stay unchanged after each refused
    // file.
    const std::vector<user_t> before = node.list_users_local();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("row" + std::to_string(n++) + ".keys");
        // Each case starts from a fresh well-formed file, so exactly one row is malformed when the
        // import runs.
        create_keyfile(file, {new_user("first", role_master), new_user("second")});
        ASSERT_EQ(sqlite_exec(file, c.change), "");
        // The whole message is compared, file path included.
        EXPECT_EQ(error_of([&] { node.import_users_from_keyfile(file); }),
                  "key file " + file + " refused: it holds a malformed user");
        EXPECT_TRUE(same_users(node.list_users_local(), before));
    }
    // The longest name a user may have is taken.
    const std::string longest = dir.file("longest.keys");
    // 128 bytes is one below the refused 129-byte name, so this checks the upper edge of the
    // limit.
    create_keyfile(longest, {new_user(std::string(128, 'n'))});
    node.import_users_from_keyfile(longest);
    EXPECT_EQ(named(node.list_users_local(), std::string(128, 'n')).role, role_user);
}

// Reads the whole file as bytes, so comparing two reads shows whether opening or importing changed
// any byte.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key file whose schema could run anything of its own is refused when a
// node opens it or imports it, and is left untouched.
TEST_F(KeyFiles, SchemaThatCouldRunCodeIsRefused) {
    const struct {
        const char *what;
        const char *change;
        const char *why; // empty: accepted
    } cases[] = {
        {"a view", "CREATE VIEW Masters AS SELECT * FROM Users WHERE role = 1;", "it holds a view"},
        {"a trigger of its own", "CREATE TRIGGER Audit AFTER INSERT ON Users BEGIN SELECT 1; END;",
         "it holds a trigger of its own (Audit)"},
        {"a trigger on another table",
         "CREATE TABLE Other (x); CREATE TRIGGER OnOther AFTER INSERT ON Other BEGIN SELECT 1; END;",
         "it holds a trigger of its own (OnOther)"},
        {"a master trigger with other statements",
         "DROP TRIGGER SingleMasterInsert; CREATE TRIGGER SingleMasterInsert BEFORE INSERT ON Users "
         "BEGIN SELECT 1; END;",
         "it holds a trigger of its own (SingleMasterInsert)"},
        {"an extra column", "ALTER TABLE Users ADD COLUMN extra;",
         "its Users table does not have the columns uuid, name, role, key"},
        {"a generated column", "ALTER TABLE Users ADD COLUMN twice AS (role * 2);",
         "its Users table does not have the columns uuid, name, role, key"},
        {"a renamed column", "ALTER TABLE Users RENAME COLUMN name TO label;",
         "its Users table does not have the columns uuid, name, role, key"},
        {"another table", "CREATE TABLE Notes (text);", ""},
        {"an index", "CREATE INDEX ByName ON Users (name);", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("schema" + std::to_string(n++) + ".keys");
        create_keyfile(file, {new_user("first", role_master), new_user("second")});
        ASSERT_EQ(sqlite_exec(file, c.change), "");
        const std::string before = contents(file);
        // An empty why means the file is accepted and no error is expected; otherwise the text
        // names the file and the reason.
        const std::string expected = *c.why ? "key file " + file + " refused: " + c.why : "";
        // The node is opened and dropped inside error_of; the file's bytes are then compared with
        // those read before.
        EXPECT_EQ(error_of([&] { Veska on_file(file, false); }), expected);
        EXPECT_EQ(contents(file), before);
        // Import must refuse with the same text as opening.
        EXPECT_EQ(error_of([&] { node.import_users_from_keyfile(file); }), expected);
    }
}

TEST_F(KeyFiles, ExportOfUnknownUserCreatesNoFile) {
    const std::string file = dir.file("nobody.keys");
    // A default user id matches no user, and the failure comes before any file is made.
    EXPECT_EQ(error_of([&] { node.export_user_to_keyfile(user_id_t{}, file); }), "User not found");
    EXPECT_FALSE(exists(file));
}

TEST_F(KeyFiles, ExportIntoFileWithUsersFailsAndLeavesIt) {
    const std::string file = dir.file("full.keys");
    user_t holder = new_user("holder", role_master);
    create_keyfile(file, {holder});
    user_id_t bob = node.add_user_local("bob", random_key());
    // The export reports SQLite's error for creating a table that is already there; holder stays
    // the only user.
    EXPECT_TRUE(has(error_of([&] { node.export_user_to_keyfile(bob, file); }), "table Users already exists"));
    std::vector<user_t> users = users_of(file);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].uid, holder.uid);
    // One entry: the failed export left no other file in the directory.
    EXPECT_EQ(entries_of(dir.path), 1u); // nothing left beside it
}

TEST_F(KeyFiles, ExportIntoEmptyFileAndNeverThroughSymbolicLink) {
    user_id_t bob = node.add_user_local("bob", random_key());
    const std::string empty = dir.file("empty.keys");
    // An existing zero-length file is accepted as an export target.
    std::ofstream(empty).close();
    node.export_user_to_keyfile(bob, empty);
    EXPECT_EQ(users_of(empty).at(0).name, "bob");

    const std::string target = dir.file("target.keys");
    const std::string link = dir.file("link.keys");
    // link.keys points to a target that does not exist yet.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(error_of([&] { node.export_user_to_keyfile(bob, link); }),
              "cannot open sqlite connection for export");
    // The export refused the link and did not create the file it points to.
    EXPECT_FALSE(exists(target));
    ASSERT_EQ(symlink(empty.c_str(), dir.file("link2.keys").c_str()), 0);
    // create_keyfile refuses a path already taken by a symbolic link, even one pointing to a
    // regular file.
    EXPECT_EQ(error_of([&] { create_keyfile(dir.file("link2.keys"), {}); }), "key file already exists");
}

// A file prepared in advance, readable by others and with a second name
// (a hard link) of theirs, never receives the keys.
TEST_F(KeyFiles, ExportOverAnExistingFileLeavesNoKeyWhereOthersCanReadIt) {
    user_id_t bob = node.add_user_local("bob", random_key());
    const std::string prepared = dir.file("prepared.keys");
    const std::string their_name = dir.file("their-name");
    std::ofstream(prepared).close();
    // 0644 makes the prepared file readable by others, and the hard link gives them a second name
    // for the same file.
    ASSERT_EQ(chmod(prepared.c_str(), 0644), 0);
    ASSERT_EQ(link(prepared.c_str(), their_name.c_str()), 0);
    node.export_user_to_keyfile(bob, prepared);
    // The path is now 0600 and holds bob while their_name still reads empty, so the keys went into
    // a new file rather than into the prepared one.
    EXPECT_EQ(mode_of(prepared), 0600u);
    EXPECT_EQ(users_of(prepared).at(0).name, "bob");
    std::ifstream theirs(their_name, std::ios::binary);
    EXPECT_EQ(std::distance(std::istreambuf_iterator<char>(theirs), std::istreambuf_iterator<char>()), 0);
    // Two entries: prepared.keys and their-name.
    EXPECT_EQ(entries_of(dir.path), 2u); // nothing left beside it
}

TEST_F(KeyFiles, CreatedFilesRefuseExistingOnesAndAreRecognised) {
    const std::string file = dir.file("new.keys");
    // Mode 0600 holds for files made by create_keyfile as well as by export.
    create_keyfile(file, {new_user("m", role_master), new_user("u")});
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(error_of([&] { create_keyfile(file, {}); }), "key file already exists");
    EXPECT_EQ(users_of(file).size(), 2u);

    // A failing creation leaves no file behind.
    const std::string clash = dir.file("clash.keys");
    user_t a = new_user("a", role_master), b = new_user("b");
    // A shared key makes creation fail, and the file it began must be gone.
    b.key = a.key;
    EXPECT_NE(error_of([&] { create_keyfile(clash, {a, b}); }), "");
    EXPECT_FALSE(exists(clash));

    std::ofstream(dir.file("empty")).close();
    ASSERT_EQ(sqlite_exec(dir.file("other.db"), "CREATE TABLE Other (x);"), "");
    EXPECT_TRUE(is_keyfile(file));
    // A missing file, an empty file, a SQLite file without Users and the directory itself (the
    // empty name) are not key files.
    for (const char *name : {"missing", "empty", "other.db", ""})
        EXPECT_FALSE(is_keyfile(dir.file(name))) << name;
}

// Legacy configuration files: 48-byte records of id and key.
class LegacyConfig : public ::testing::Test {
  protected:
    TempDir dir;

    // One record as the legacy file lays it out: 32 id bytes, then 16 key bytes.
    struct Record {
        user_id_t id;
        aes_key_t key;
    };
    // Appends extra_bytes filler bytes after the records, so the file length is no multiple of 48
    // when extra_bytes is not.
    std::string write(const std::vector<Record> &records, size_t extra_bytes) {
        const std::string path = dir.file("old.cfg");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const Record &r : records) {
            out.write(reinterpret_cast<const char *>(r.id.data()), 32);
            out.write(reinterpret_cast<const char *>(r.key.data()), 16);
        }
        out << std::string(extra_bytes, 'x');
        return path;
    }
    // Copies at most 32 bytes of text into a zeroed id; shorter text is followed by zero bytes,
    // which end the name read back.
    static user_id_t id_of(const std::string &text) {
        user_id_t id{};
        std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), 32), id.begin());
        return id;
    }
};

TEST_F(LegacyConfig, RecordsInFileOrderFirstIsMaster) {
    const Record alpha{id_of("alpha"), random_key()};
    const Record full{id_of(std::string(32, 'F')), random_key()}; // no zero byte: the name is all 32 bytes
    Record leading_zero{id_of("zname"), random_key()};
    // A zero first byte gives the user an empty name while the id keeps its other bytes.
    leading_zero.id[0] = 0;
    struct Case {
        std::vector<Record> records;
        size_t extra;
        size_t users;
    };
    // Trailing bytes short of a record are ignored: 4 extra after two records still give 2 users,
    // and 47 bytes alone give none.
    const Case cases[] = {{{alpha, full}, 0, 2},
                          {{alpha, full}, 4, 2},
                          {{}, 0, 0},
                          {{}, 47, 0},
                          {{alpha, full, leading_zero}, 0, 3}};
    for (const Case &c : cases) {
        // Traces each case by file size, for example 100 for two records and 4 extra bytes.
        SCOPED_TRACE(c.records.size() * 48 + c.extra);
        std::vector<user_t> users = extract_from_old_config(write(c.records, c.extra));
        ASSERT_EQ(users.size(), c.users);
        for (size_t i = 0; i < users.size(); ++i) {
            EXPECT_EQ(users[i].uid, c.records[i].id);
            EXPECT_EQ(users[i].key, c.records[i].key);
            // Role follows position: the first record becomes master, every later one an ordinary
            // user.
            EXPECT_EQ(users[i].role, i == 0 ? role_master : role_user);
        }
        if (c.users >= 2) {
            EXPECT_EQ(users[0].name, "alpha");
            EXPECT_EQ(users[1].name, std::string(32, 'F'));
        }
        if (c.users == 3) {
            EXPECT_EQ(users[2].name, "");
        }
    }
}

TEST_F(LegacyConfig, MissingFileOrDirectoryIsRefused) {
    // A missing path and a directory give the same message.
    EXPECT_EQ(error_of([&] { extract_from_old_config(dir.file("missing.cfg")); }), "bad binary config file");
    EXPECT_EQ(error_of([&] { extract_from_old_config(dir.path); }), "bad binary config file");
}

TEST_F(LegacyConfig, ConvertedFileServesAsKeyFile) {
    const Record master{id_of("old-master"), random_key()};
    const Record user{id_of("old-user"), random_key()};
    const std::string file = dir.file("converted.keys");
    // The extracted users go straight into create_keyfile, the first as master.
    create_keyfile(file, extract_from_old_config(write({master, user}, 0)));
    Veska node(file, false);
    EXPECT_EQ(node.get_master().name, "old-master");
    // key_by_uid finds the ordinary user by its legacy id and returns its key.
    EXPECT_EQ(node.key_by_uid(user.id), user.key);
}

} // namespace
