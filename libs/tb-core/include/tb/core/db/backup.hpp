// Database backup: a page-for-page copy of the live library database into a file the user picked,
// taken while the program keeps using the database. Uses connections of its own and no lock of the
// caller; blocks until the copy is done.
#pragma once

#include <filesystem>
#include <string>

#include "tb/base/result.hpp"

namespace tb::db {

// Copies `live_path` into `dest` with SQLite's online backup, 64 pages per step and a 10 ms pause after
// each unfinished or busy step. The copy is the database as it stood when the copy began: a read
// transaction on the source holds that snapshot, so writers through other connections go on (WAL) and
// never make the copy start over. The pages go to a temporary file beside `dest`, which is renamed over
// it once complete: a failed backup leaves `dest` as it was; an existing `dest` keeps its mode and a
// `dest` that is a link is written through. The copy is in the rollback journal mode, one file with
// nothing beside it (the live file's write-ahead log mode would need a log and an index next to it).
// Fails with "backup destination is the live library database" (dest names the live file or its -wal or
// -shm, also through a link), open_database's errors for the source, "opening backup {dest}" (no such
// folder, a folder, no temporary file), "starting backup", or "running backup" (a failed step, a `dest`
// that is neither empty nor an SQLite database, a `dest` that cannot be written, the final rename).
Status backup_database_file(const std::string& live_path, const std::filesystem::path& dest);

}  // namespace tb::db
