// Key files: importing their users, exporting one user into a new file,
// creating files, and reading the legacy configuration format.
#include "keyfile.h"

#include "keydb.h"
#include "node_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace veska {

void harden_database(sqlite3 *db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

std::string sqlite_file_name(const std::string &path) {
    // This SQLite reads "file:..." as a URI; ":memory:" and "" are no files.
    if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0) return "./" + path;
    return path;
}

namespace {

using namespace keydb;

class Database {
  public:
    ~Database() { sqlite3_close(db); }
    sqlite3 *db = nullptr;
};

// Writes users as a new key database into the existing file at path.
void fill_keyfile(const std::string &path, const std::vector<user_t> &users, const char *cannot_open) {
    Database target;
    // No create flag: the file is there, and SQLite must not make one of its own.
    if (sqlite3_open_v2(sqlite_file_name(path).c_str(), &target.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        throw std::runtime_error(cannot_open);
    harden_database(target.db);
    init_db(target.db, users);
}

// Copies what the file at path holds into a new private file beside it and
// returns that file's name. Never follows a symbolic link.
std::string private_copy(const std::string &path, const char *cannot_open) {
    int source = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (source < 0 || fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (source >= 0) close(source);
        throw std::runtime_error(cannot_open);
    }
    std::string copy = path + ".XXXXXX";
    int target = mkostemp(&copy[0], O_CLOEXEC); // mode 0600
    bool copied = target >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (copied && (n = read(source, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        copied = n > 0 && write(target, buffer, static_cast<size_t>(n)) == n;
    }
    close(source);
    if (target >= 0 && close(target) != 0) copied = false;
    if (!copied) {
        if (target >= 0) unlink(copy.c_str());
        throw std::runtime_error(cannot_open);
    }
    return copy;
}

// Writes users as a new key database into path. The file is created with
// mode 0600 and never through a symbolic link; with must_be_new an existing
// file is refused. An existing file is never written in place (its mode, its
// owner and its other names would let others read the keys): a private copy
// beside it takes the users and then its place. A file this call created is
// removed again on failure.
void write_keyfile(const std::string &path, const std::vector<user_t> &users, bool must_be_new,
                   const char *cannot_open) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && must_be_new) throw std::runtime_error("key file already exists");
    if (fd < 0 && errno != EEXIST) throw std::runtime_error(cannot_open);
    const bool created = fd >= 0;
    if (created) close(fd);
    const std::string written = created ? path : private_copy(path, cannot_open);
    try {
        fill_keyfile(written, users, cannot_open);
        if (!created && rename(written.c_str(), path.c_str()) != 0)
            throw std::runtime_error(std::string(cannot_open) + ": " + strerror(errno));
    } catch (...) {
        unlink(written.c_str());
        throw;
    }
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    throw std::runtime_error("key file " + path + " refused: " + why);
}

// True when sql yields at least one row.
bool any_row(sqlite3 *db, const std::string &sql) {
    Statement statement(db, sql.c_str());
    int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
    return rc == SQLITE_ROW;
}

void check_users_table(sqlite3 *db, const std::string &schema, const std::string &path) {
    static const char *const columns[] = {"uuid", "name", "role", "key"};
    static const char wrong_columns[] = "its Users table does not have the columns uuid, name, role, key";
    // table_xinfo also lists hidden and generated columns.
    Statement statement(db,
                        ("SELECT name, hidden FROM pragma_table_xinfo('Users', '" + schema + "');").c_str());
    sqlite3_stmt *stmt = statement.get();
    size_t count = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        if (count >= 4 || name == nullptr || strcmp(name, columns[count]) != 0 ||
            sqlite3_column_int(stmt, 1) != 0)
            refuse(path, wrong_columns);
        ++count;
    }
    if (rc != SQLITE_DONE) fail(db);
    if (count != 4) refuse(path, wrong_columns);
}

} // namespace

void check_keyfile_schema(sqlite3 *db, const char *schema, const std::string &path) {
    const std::string prefix = std::string("\"") + schema + "\".";
    Statement statement(db, ("SELECT type, name, sql FROM " + prefix + "sqlite_master;").c_str());
    sqlite3_stmt *stmt = statement.get();
    bool has_users = false;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto text = [stmt](int i) {
            const unsigned char *value = sqlite3_column_text(stmt, i);
            return std::string(value != nullptr ? reinterpret_cast<const char *>(value) : "");
        };
        std::string type = text(0), name = text(1), sql = text(2);
        if (type == "view") refuse(path, "it holds a view");
        if (type == "trigger" && sql != trigger_statements[0] && sql != trigger_statements[1])
            refuse(path, "it holds a trigger of its own (" + name + ")");
        if (type == "table" && sqlite3_stricmp(name.c_str(), "Users") == 0) {
            if (sql.compare(0, 13, "CREATE TABLE ") != 0)
                refuse(path, "its Users table is not a plain table");
            has_users = true;
        }
    }
    if (rc != SQLITE_DONE) fail(db);
    if (has_users) check_users_table(db, schema, path);
}

void Veska::import_users_from_keyfile(const std::string &path) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    static const char attach[] = "ATTACH DATABASE ? AS import_user_db;";
    // Every row must be a user this node could hold; one that is not refuses the whole file.
    static const char malformed_row[] =
        "SELECT 1 FROM import_user_db.Users WHERE typeof(uuid) <> 'blob' OR length(uuid) <> 32 OR "
        "typeof(key) <> 'blob' OR length(key) <> 16 OR typeof(name) <> 'text' OR "
        "length(CAST(name AS BLOB)) > 128 OR typeof(role) <> 'integer' OR role NOT IN (1, 2) LIMIT 1;";
    static const char script[] = "BEGIN;INSERT INTO main.Users SELECT uuid, name, 2, key FROM "
                                 "import_user_db.Users;COMMIT;DETACH DATABASE import_user_db;";
    const std::string name = sqlite_file_name(path);
    try {
        run_statement(state->db, attach, [&name](sqlite3_stmt *stmt) { bind_text(stmt, 1, name); });
        check_keyfile_schema(state->db, "import_user_db", path);
        if (any_row(state->db, malformed_row)) refuse(path, "it holds a malformed user");
        // run_script rolls back the transaction a failing statement leaves open.
        run_script(state->db, script, [](sqlite3_stmt *) {});
    } catch (...) {
        // A file left attached would make every later import fail.
        if (sqlite3_db_filename(state->db, "import_user_db") != nullptr)
            sqlite3_exec(state->db, "DETACH DATABASE import_user_db;", nullptr, nullptr, nullptr);
        throw;
    }
}

void Veska::export_user_to_keyfile(const user_id_t &uid, const std::string &path) {
    user_t user;
    {
        std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
        Statement statement(state->db, "SELECT uuid, name, role, key FROM Users WHERE Users.uuid=?;");
        sqlite3_stmt *stmt = statement.get();
        bind_id(stmt, 1, uid);
        column_map_t columns = column_map(stmt);
        if (sqlite3_step(stmt) != SQLITE_ROW) throw std::runtime_error("User not found");
        user = read_user(stmt, columns);
        user.role = role_master;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            throw std::runtime_error("more then one user found for given uid - possible database corruption");
        if (rc != SQLITE_DONE) fail(state->db);
    }
    write_keyfile(path, {user}, false, "cannot open sqlite connection for export");
}

void create_keyfile(const std::string &path, const std::vector<user_t> &users) {
    write_keyfile(path, users, true, "cannot create key file");
}

bool is_keyfile(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Database file;
    if (sqlite3_open_v2(sqlite_file_name(path).c_str(), &file.db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        return false;
    harden_database(file.db);
    sqlite3_stmt *stmt = nullptr;
    bool found =
        sqlite3_prepare_v2(file.db, "SELECT 1 FROM main.sqlite_master WHERE type='table' AND name='Users';",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

std::vector<user_t> extract_from_old_config(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("bad binary config file");
    }
    // Reads exactly size bytes unless the file ends first.
    auto read_all = [fd](uint8_t *data, size_t size) {
        while (size > 0) {
            ssize_t n = ::read(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    std::vector<user_t> users;
    for (;;) {
        user_t user;
        if (!read_all(user.uid.data(), user.uid.size()) || !read_all(user.key.data(), user.key.size())) break;
        const uint8_t *end = static_cast<const uint8_t *>(memchr(user.uid.data(), 0, user.uid.size()));
        user.name.assign(reinterpret_cast<const char *>(user.uid.data()),
                         end != nullptr ? static_cast<size_t>(end - user.uid.data()) : user.uid.size());
        user.role = users.empty() ? role_master : role_user;
        users.push_back(std::move(user));
    }
    close(fd);
    return users;
}

} // namespace veska
