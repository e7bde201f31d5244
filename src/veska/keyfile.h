// Opening key files: they hold secrets and may come from elsewhere.
#pragma once

#include <sqlite3.h>

#include <string>

namespace veska {

// Keeps a crafted schema, in db's own file or in one attached to it, from
// running code: untrusted schema, defensive mode.
void harden_database(sqlite3 *db);
// The name under which SQLite opens the file at path itself and never reads
// it as a URI or as its in-memory database.
std::string sqlite_file_name(const std::string &path);
// Refuses (std::runtime_error naming path) a key file in db's schema (for
// example "main") that could run anything of its own: any view, a trigger
// other than the two that keep the master unique, a Users table other than
// a plain one with exactly our four columns. Other tables are ignored.
void check_keyfile_schema(sqlite3 *db, const char *schema, const std::string &path);

} // namespace veska
