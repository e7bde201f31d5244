// The key database: the Users table, its triggers and the node's local
// operations on it.
#include "keydb.h"

#include "log_helper.h"
#include "node_state.h"

#include <cstring>
#include <stdexcept>
#include <uuid/uuid.h>

namespace veska {

namespace {

// Users are keyed by their 32-byte id, and the key column is UNIQUE too, so two users can never
// share a key: an insert repeating either one fails, or is skipped under INSERT OR IGNORE.
const char create_table[] =
    "CREATE TABLE Users (uuid TEXT UNIQUE NOT NULL PRIMARY KEY, name TEXT NOT NULL, role "
    "INTEGER NOT NULL, key BLOB (16) NOT NULL UNIQUE);";
// Before a row with role 1 is inserted, this trigger aborts the statement if any master row
// exists. The table therefore holds at most one master, and this also holds within one multi-row
// INSERT.
const char create_insert_trigger[] =
    "CREATE TRIGGER SingleMasterInsert BEFORE INSERT ON Users FOR EACH ROW WHEN NEW.role = 1 BEGIN SELECT "
    "RAISE "
    "(ABORT, 'master already exists') WHERE EXISTS(SELECT 1 FROM Users WHERE role = 1); END;";
// The same rule applies to a change of role. For this reason set_master_local demotes the old
// master before it promotes the new one.
const char create_update_trigger[] =
    "CREATE TRIGGER SingleMasterUpdate BEFORE UPDATE OF role ON Users FOR EACH ROW WHEN NEW.role = 1  BEGIN "
    "SELECT RAISE (ABORT, 'master already exists') WHERE EXISTS(SELECT 1 FROM Users WHERE role = 1); END;";

// The schema keeps each statement without its ';'.
const std::string insert_trigger_statement(create_insert_trigger, sizeof create_insert_trigger - 2);
// sizeof counts the terminating zero, so subtracting 2 drops both that zero and the final ';'.
const std::string update_trigger_statement(create_update_trigger, sizeof create_update_trigger - 2);

// This limit counts bytes, not characters. It is checked before any statement runs.
constexpr size_t max_name_length = 128;

void check_name(const std::string &name) {
    if (name.size() > max_name_length) throw std::runtime_error("name too long");
}

// The lookup key has the form "table.column", as built by column_map. A missing column throws
// instead of silently reading some other index.
int column(const keydb::column_map_t &columns, const char *name) {
    auto it = columns.find(name);
    if (it == columns.end()) throw std::runtime_error(std::string("missing column ") + name);
    return it->second;
}

// Copies a BLOB of exactly out.size() bytes; anything else is refused rather
// than read past its end.
template <size_t N>
void read_blob(sqlite3_stmt *stmt, int index, std::array<uint8_t, N> &out, const char *what) {
    // A NULL, a TEXT value or a BLOB of the wrong length (for example 15 bytes for a key) throws
    // here, before memcpy copies N bytes.
    if (sqlite3_column_type(stmt, index) != SQLITE_BLOB ||
        sqlite3_column_bytes(stmt, index) != static_cast<int>(N))
        throw std::runtime_error(std::string("malformed ") + what + " in the key database");
    memcpy(out.data(), sqlite3_column_blob(stmt, index), N);
}

} // namespace

namespace keydb {

// These point into the two strings defined above in this file, so those strings are already
// initialized when this array is built.
const char *const trigger_statements[2] = {insert_trigger_statement.c_str(),
                                           update_trigger_statement.c_str()};

// A failed prepare throws with the connection's error text.
Statement::Statement(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db);
}

// This always throws, with SQLite's latest error message for db. Call it before any other call on
// db can replace that message.
void fail(sqlite3 *db) { throw std::runtime_error(sqlite3_errmsg(db)); }

// Ids and keys are stored as BLOBs. SQLITE_TRANSIENT makes SQLite copy the bytes, so the array
// need not outlive the statement.
void bind_id(sqlite3_stmt *stmt, int index, const user_id_t &uid) {
    sqlite3_bind_blob(stmt, index, uid.data(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
}

void bind_key(sqlite3_stmt *stmt, int index, const aes_key_t &key) {
    sqlite3_bind_blob(stmt, index, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// The explicit length keeps a zero byte inside the name instead of ending the text there.
void bind_text(sqlite3_stmt *stmt, int index, const std::string &text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_int(sqlite3_stmt *stmt, int index, int value) { sqlite3_bind_int(stmt, index, value); }

// The statement must finish without yielding a row. A returned row, a constraint failure or a
// trigger's RAISE all throw.
void run_statement(sqlite3 *db, const char *sql, const binder_t &bind) {
    Statement statement(db, sql);
    bind(statement.get());
    if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db);
}

// Prepares and steps the script one statement at a time. The single binder is called for each
// statement that has parameters, so it must suit all of them. In set_master_local and init_db only
// one statement has parameters.
void run_script(sqlite3 *db, const std::string &sql, const binder_t &bind) {
    const char *rest = sql.c_str();
    bool began = false; // this script opened the transaction that is open now
    while (*rest != '\0') {
        sqlite3_stmt *stmt = nullptr;
        const char *next = nullptr;
        int rc = sqlite3_prepare_v2(db, rest, -1, &stmt, &next);
        if (rc == SQLITE_OK && stmt == nullptr) break; // only blanks or comments left
        if (rc == SQLITE_OK) {
            if (sqlite3_bind_parameter_count(stmt) > 0) bind(stmt);
            // The autocommit flag shows transaction changes. Off after the step means a BEGIN ran;
            // on means COMMIT or ROLLBACK ended it. For "BEGIN;...;COMMIT;", began turns true
            // after BEGIN and false after COMMIT.
            bool was_autocommit = sqlite3_get_autocommit(db) != 0;
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) {
                bool autocommit = sqlite3_get_autocommit(db) != 0;
                if (was_autocommit && !autocommit) began = true;
                if (autocommit) began = false;
            }
        }
        // A failed prepare also lands here, with stmt null. The message is copied first, because
        // finalize and ROLLBACK can replace it.
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            std::string message = sqlite3_errmsg(db);
            sqlite3_finalize(stmt);
            // An open transaction would silently swallow every later statement.
            if (began && sqlite3_get_autocommit(db) == 0)
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            throw std::runtime_error(message);
        }
        sqlite3_finalize(stmt);
        rest = next;
    }
}

// For "SELECT key FROM Users" this yields {"Users.key": 0}. A column with no table, such as an
// expression, is stored under ".name".
column_map_t column_map(sqlite3_stmt *stmt) {
    column_map_t columns;
    int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) {
        const char *table = sqlite3_column_table_name(stmt, i);
        const char *name = sqlite3_column_name(stmt, i);
        columns[std::string(table != nullptr ? table : "") + "." + (name != nullptr ? name : "")] = i;
    }
    return columns;
}

// Fields are read by name rather than by position, so the order of the query's columns does not
// matter. The role is truncated to 8 bits.
user_t read_user(sqlite3_stmt *stmt, const column_map_t &columns) {
    user_t user;
    read_blob(stmt, column(columns, "Users.uuid"), user.uid, "user id");
    const unsigned char *name = sqlite3_column_text(stmt, column(columns, "Users.name"));
    // The text is read up to its first zero byte; a NULL gives an empty name.
    user.name = name != nullptr ? reinterpret_cast<const char *>(name) : "";
    read_blob(stmt, column(columns, "Users.key"), user.key, "key");
    user.role = static_cast<uint8_t>(sqlite3_column_int(stmt, column(columns, "Users.role")));
    return user;
}

aes_key_t read_key(sqlite3_stmt *stmt, const column_map_t &columns) {
    aes_key_t key;
    read_blob(stmt, column(columns, "Users.key"), key, "key");
    return key;
}

} // namespace keydb

using namespace keydb;

namespace {

// A statement prepared on first use and kept in slot; reset after each use,
// so that it holds no row and no bound id between uses.
class kept_statement {
  public:
    // The statement is prepared into slot only while slot is empty. Later objects reuse it, and
    // the slot keeps it after this object is gone.
    kept_statement(sqlite3 *db, sqlite3_stmt *&slot, const char *sql) {
        if (slot == nullptr && sqlite3_prepare_v2(db, sql, -1, &slot, nullptr) != SQLITE_OK) fail(db);
        stmt = slot;
    }
    // This also runs when a step or read throws, so the next use starts at the first row with
    // nothing bound.
    ~kept_statement() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    kept_statement(const kept_statement &) = delete;
    kept_statement &operator=(const kept_statement &) = delete;
    sqlite3_stmt *get() const { return stmt; }

  private:
    sqlite3_stmt *stmt;
};

} // namespace

// Builds one script: the table, both triggers, then a single multi-row INSERT between BEGIN and
// COMMIT. For two users the INSERT reads "VALUES (?, ?, 1, ?),(?, ?, 2, ?);", and user k's id,
// name and key bind to parameters 3k+1, 3k+2 and 3k+3. Any role other than master is written as 2.
void init_db(sqlite3 *db, const std::vector<user_t> &users) {
    std::string sql = std::string(create_table) + create_insert_trigger + create_update_trigger;
    if (!users.empty()) {
        sql += "BEGIN;INSERT INTO Users VALUES ";
        for (size_t k = 0; k < users.size(); ++k) {
            sql += "(?, ?, ";
            sql += users[k].role == role_master ? "1" : "2";
            sql += ", ?)";
            sql += k + 1 < users.size() ? "," : ";";
        }
        sql += "COMMIT;";
    }
    // A duplicate id or key, or a second master, aborts the INSERT. run_script then rolls back the
    // BEGIN that the script opened.
    run_script(db, sql, [&users](sqlite3_stmt *stmt) {
        for (size_t k = 0; k < users.size(); ++k) {
            int first = static_cast<int>(3 * k + 1);
            bind_id(stmt, first, users[k].uid);
            bind_text(stmt, first + 1, users[k].name);
            bind_key(stmt, first + 2, users[k].key);
        }
    });
    log_debug("Database initialized)");
}

// Only the first 16 bytes are set; the other 16 stay zero from the value-initialization above.
user_id_t uuid_to_uid(const unsigned char uuid[16]) {
    user_id_t uid{};
    memcpy(uid.data(), uuid, 16);
    return uid;
}

// There is no OR IGNORE here, so a duplicate id or key, or a second master, throws. The role is
// stored as given.
user_id_t Veska::add_user_local(const std::string &name, const aes_key_t &key, const user_id_t &uid,
                                uint8_t role) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    check_name(name);
    run_statement(state->db, "INSERT INTO Users VALUES(?, ?, ?, ?);", [&](sqlite3_stmt *stmt) {
        bind_id(stmt, 1, uid);
        bind_text(stmt, 2, name);
        bind_int(stmt, 3, role);
        bind_key(stmt, 4, key);
    });
    log_debug("User created(uid: ", uid, ")");
    return uid;
}

user_id_t Veska::add_user_local(const std::string &name, const aes_key_t &key, const user_id_t &uid) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    check_name(name);
    // A conflicting row is skipped without error, and uid is returned either way.
    run_statement(state->db, "INSERT OR IGNORE INTO Users VALUES(?, ?, 2, ?);", [&](sqlite3_stmt *stmt) {
        bind_id(stmt, 1, uid);
        bind_text(stmt, 2, name);
        bind_key(stmt, 3, key);
    });
    log_debug("User created(uid: ", uid, ")");
    return uid;
}

user_id_t Veska::add_user_local(const std::string &name, const aes_key_t &key) {
    uuid_t uuid;
    // The id is a random UUID from libuuid, padded by uuid_to_uid.
    uuid_generate_random(uuid);
    return add_user_local(name, key, uuid_to_uid(uuid));
}

void Veska::del_user_local(const user_id_t &uid) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    // An id not in the table deletes nothing, and no error is raised.
    run_statement(state->db, "DELETE FROM Users WHERE uuid=?;",
                  [&](sqlite3_stmt *stmt) { bind_id(stmt, 1, uid); });
    log_debug("User deleted(uid: ", uid, ")");
}

void Veska::change_key_local(const user_id_t &uid, const aes_key_t &key) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    // An unknown id changes nothing. A key another user already holds breaks UNIQUE and throws.
    run_statement(state->db, "UPDATE Users SET key=? WHERE uuid=?;", [&](sqlite3_stmt *stmt) {
        bind_key(stmt, 1, key);
        bind_id(stmt, 2, uid);
    });
    log_debug("User key changed(uid: ", uid, ")");
}

void Veska::set_master_local(const user_id_t &uid) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    // The demotion must come first, or the update trigger aborts the promotion. Both steps run in
    // one transaction, so a failure undoes the demotion. An id not in the table leaves the
    // database with no master.
    run_script(state->db,
               "BEGIN;UPDATE Users SET role=2 WHERE role=1;UPDATE Users SET role=1 WHERE uuid=?;COMMIT;",
               [&](sqlite3_stmt *stmt) { bind_id(stmt, 1, uid); });
    log_debug("Master user changed(uid: ", uid, ")");
}

aes_key_t Veska::key_by_uid(const user_id_t &uid) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    // db_mutex is recursive, so this works even when the caller already holds it.
    kept_statement statement(state->db, state->key_statement, "SELECT key FROM Users WHERE uuid=?;");
    sqlite3_stmt *stmt = statement.get();
    bind_id(stmt, 1, uid);
    column_map_t columns = column_map(stmt);
    // An unknown id throws. Because uuid is the primary key, the second step must report DONE.
    if (sqlite3_step(stmt) != SQLITE_ROW) throw std::runtime_error("key not found");
    aes_key_t key = read_key(stmt, columns);
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(state->db);
    return key;
}

user_t Veska::get_master() {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    kept_statement statement(state->db, state->master_statement,
                             "SELECT uuid, name, role, key FROM Users WHERE Users.role=1;");
    sqlite3_stmt *stmt = statement.get();
    column_map_t columns = column_map(stmt);
    user_t master;
    int rc = sqlite3_step(stmt);
    // A database without a master yields the empty user (role 0).
    if (rc == SQLITE_ROW) {
        master = read_user(stmt, columns);
        rc = sqlite3_step(stmt);
    }
    if (rc == SQLITE_DONE) return master;
    // A second row means the single-master rule was broken, for example by a database not made by
    // init_db.
    if (rc == SQLITE_ROW)
        throw std::runtime_error("more then one master found - possible database corruption");
    // fail always throws, so control never leaves the function past this point.
    fail(state->db);
}

// The statement is prepared on each call. The filter sees each row as a mutable user, so it may
// change the user before keeping it. It runs under db_mutex, which is recursive, so the filter may
// call other key-database methods.
std::vector<user_t> Veska::list_users_local(const std::function<bool(user_t &)> &filter) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    Statement statement(state->db, "SELECT uuid, name, role, key FROM Users;");
    sqlite3_stmt *stmt = statement.get();
    column_map_t columns = column_map(stmt);
    std::vector<user_t> users;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        user_t user = read_user(stmt, columns);
        if (filter(user)) users.push_back(std::move(user));
    }
    if (rc != SQLITE_DONE) fail(state->db);
    return users;
}

std::vector<user_t> Veska::list_users_local() {
    return list_users_local([](user_t &) { return true; });
}

} // namespace veska
