/*
 * Supports the key tests with a temporary directory removed recursively, users with random keys,
 * file checks through lstat and readdir, and raw SQLite statements run without the Veska library.
 * users_of reads a key file by opening a Veska node on it.
 */
#include "keys_test_util.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace keys_test {

TempDir::TempDir() {
    char name[] = "/tmp/tovix-keys-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their directory so each remove finds it empty; FTW_PHYS
    // removes symbolic links themselves instead of following them.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

veska::aes_key_t random_key() {
    veska::aes_key_t key;
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
        throw std::runtime_error("getrandom failed");
    return key;
}

veska::user_t new_user(const std::string &name, uint8_t role) {
    uuid_t uuid;
    // A time-based id, converted by uuid_to_uid into the node's user id type.
    uuid_generate_time(uuid);
    veska::user_t user;
    user.uid = veska::uuid_to_uid(uuid);
    user.name = name;
    user.key = random_key();
    user.role = role;
    return user;
}

bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

size_t entries_of(const std::string &folder) {
    size_t count = 0;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
    closedir(dir);
    return count;
}

unsigned mode_of(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return info.st_mode & 07777;
}

std::string sqlite_exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // sqlite3_errmsg reads the handle sqlite3_open returns even on failure; sqlite3_close then
        // releases it.
        error = sqlite3_errmsg(db);
    } else {
        char *message = nullptr;
        // The message sqlite3_exec allocated is copied into error before sqlite3_free releases it.
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) error = message;
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return error;
}

std::vector<veska::user_t> users_of(const std::string &keyfile) {
    veska::Veska node(keyfile, false);
    return node.list_users_local();
}

// Order matters: the same users listed in another order compare unequal.
bool same_users(const std::vector<veska::user_t> &a, const std::vector<veska::user_t> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].uid != b[i].uid || a[i].name != b[i].name || a[i].key != b[i].key || a[i].role != b[i].role)
            return false;
    return true;
}

veska::user_t named(const std::vector<veska::user_t> &users, const std::string &name) {
    for (const veska::user_t &user : users)
        if (user.name == name) return user;
    return veska::user_t();
}

} // namespace keys_test
