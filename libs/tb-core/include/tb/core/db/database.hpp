// Opening the library database: folders, file, pragmas and migrations.
#pragma once

#include <string>

#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

// Creates the parent folders ("creating <folder>"), opens the file ("opening database"), sets
// journal_mode=WAL, foreign_keys=ON, busy_timeout=5000 and synchronous=NORMAL (a failing pragma answers
// SQLite's bare message), then runs the embedded migrations ("running database migrations").
// WAL with synchronous=NORMAL: a killed process never loses a commit; a power cut may lose the last ones.
Result<Connection> open_database(const std::string& path);

}  // namespace tb::db
