// Opening key files: they hold secrets and may come from elsewhere.
#pragma once

#include <sqlite3.h>

#include <string>

namespace veska {
namespace keyfile {

// Keeps a crafted schema, in db's own file or in one attached to it, from
// running code: untrusted schema, defensive mode.
void harden(sqlite3 *db);
// The name under which SQLite opens the file at path itself and never reads
// it as a URI or as its in-memory database.
std::string plain_path(const std::string &path);

} // namespace keyfile
} // namespace veska
