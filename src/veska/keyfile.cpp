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

// Writes users as a new key database into path. The file is created with
// mode 0600 and never through a symbolic link; with must_be_new an existing
// file is refused. A file this call created is removed again on failure.
void write_keyfile(const std::string &path, const std::vector<user_t> &users, bool must_be_new,
                   const char *cannot_open) {
    bool created = false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        created = true;
    } else if (errno == EEXIST && must_be_new) {
        throw std::runtime_error("key file already exists");
    } else if (errno != EEXIST) {
        throw std::runtime_error(cannot_open);
    }
    try {
        Database target;
        // No create flag: the file is there, and SQLite must not make one of its own.
        if (sqlite3_open_v2(sqlite_file_name(path).c_str(), &target.db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error(cannot_open);
        harden_database(target.db);
        init_db(target.db, users);
    } catch (...) {
        if (created) unlink(path.c_str());
        throw;
    }
}

} // namespace

void Veska::import_users_from_keyfile(const std::string &path) {
    std::lock_guard<std::recursive_mutex> db_lock(state->db_mutex);
    static const char script[] =
        "ATTACH DATABASE ? AS import_user_db;BEGIN;INSERT INTO main.Users SELECT uuid, "
        "name, 2, key FROM import_user_db.Users;COMMIT;DETACH DATABASE import_user_db;";
    const std::string name = sqlite_file_name(path);
    try {
        // run_script rolls back the transaction a failing statement leaves open.
        run_script(state->db, script, [&name](sqlite3_stmt *stmt) { bind_text(stmt, 1, name); });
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
