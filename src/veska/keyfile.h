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

} // namespace veska
