// Helpers of the key database: statements, scripts and reading users by
// qualified column name.
#pragma once

#include "node_internal.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>

namespace veska {
namespace keydb {

// Owns one prepared statement.
class Statement {
  public:
    // Throws std::runtime_error with SQLite's message when preparing fails.
    Statement(sqlite3 *db, const char *sql);
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return stmt; }

  private:
    sqlite3_stmt *stmt = nullptr;
};

using binder_t = std::function<void(sqlite3_stmt *)>;

[[noreturn]] void fail(sqlite3 *db);
void bind_id(sqlite3_stmt *stmt, int index, const user_id_t &uid);
void bind_key(sqlite3_stmt *stmt, int index, const aes_key_t &key);
void bind_text(sqlite3_stmt *stmt, int index, const std::string &text);
void bind_int(sqlite3_stmt *stmt, int index, int value);

// Prepares, binds, steps once (expecting SQLITE_DONE) and finalizes.
void run_statement(sqlite3 *db, const char *sql, const binder_t &bind);
// Runs several statements in turn; bind fills the one that has parameters.
// A failure after the script's BEGIN rolls its transaction back.
void run_script(sqlite3 *db, const std::string &sql, const binder_t &bind);

// The statements that create the Users table's two triggers, as SQLite keeps
// them in the schema (without the closing ';').
extern const char *const trigger_statements[2];

// "table.column" of each result column -> its index.
using column_map_t = std::map<std::string, int>;
column_map_t column_map(sqlite3_stmt *stmt);
// Reads "Users.uuid", "Users.name", "Users.key" and "Users.role" of the
// current row; ids and keys must be 32- and 16-byte BLOBs.
user_t read_user(sqlite3_stmt *stmt, const column_map_t &columns);
aes_key_t read_key(sqlite3_stmt *stmt, const column_map_t &columns);

} // namespace keydb
} // namespace veska
