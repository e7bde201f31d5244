// Shared pieces of the key tests: temporary directories, users, plain
// SQLite files and child processes.
#pragma once

#include <veska/veska.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keys_test {

// A fresh directory, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// An ordinary user with a new time-based id and a random key.
veska::user_t new_user(const std::string &name, uint8_t role = veska::role_user);
veska::aes_key_t random_key();

bool exists(const std::string &path);
// The names in folder, "." and ".." left out.
size_t entries_of(const std::string &folder);
// Permission bits of path (not following a symbolic link).
unsigned mode_of(const std::string &path);
// Runs sql on the SQLite file at path (created when missing). Returns
// SQLite's error text, empty on success.
std::string sqlite_exec(const std::string &path, const std::string &sql);
// The users of a key file, read through a node on it.
std::vector<veska::user_t> users_of(const std::string &keyfile);
// The user with this name, or a user with role 0 when there is none.
veska::user_t named(const std::vector<veska::user_t> &users, const std::string &name);

// Equal field by field, in the same order.
bool same_users(const std::vector<veska::user_t> &a, const std::vector<veska::user_t> &b);

// What fn threw, as text; "" when it threw nothing.
template <class Fn> std::string error_of(Fn fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Whether text contains piece, showing both when not.
inline ::testing::AssertionResult has(const std::string &text, const std::string &piece) {
    if (text.find(piece) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << '"' << text << "\" does not contain \"" << piece << '"';
}

} // namespace keys_test
