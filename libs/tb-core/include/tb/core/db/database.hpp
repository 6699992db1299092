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

// At a clean exit: copies the write-ahead log into the file and empties it, then closes the connection,
// which, as the last one, removes the log and its index. The file alone then holds the library, so a
// copy put in its place (a backup restored) is never overwritten by a stale log at the next open. The
// connection is closed whatever the checkpoint answers; the checkpoint's failure is answered.
Status checkpoint_and_close(Connection& conn);

// SQLite's quick check of the whole file (every page of every table and index read once). A damaged
// file fails with "the library file is damaged" and the plain words of damaged_file_words, and the
// connection writes nothing more; SQLite's findings go to the error's chain. For the start, before
// anything reads or writes the library.
Status check_library_file(Connection& conn);

}  // namespace tb::db
