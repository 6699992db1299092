// The import of one file, in the steps the scan also takes one by one: the row made ready, then the
// album and artist rows once the row is written.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/scan/metadata.hpp"

namespace tb::scan::detail {

// The import of one file up to its row: the row, and whether a row had the path before.
struct PreparedRow {
  db::NewTrack row;
  bool existed = false;
};

// The row for a file whose tags were read, and whether a row has its path now.
Result<PreparedRow> prepare_row(db::Connection& conn, const std::string& path_text, int64_t mtime,
                                const TrackMetadata& m, std::optional<std::string> art_path);

// The steps after the row: the album row, then the artist rows. `synced`, when given, holds the albums
// (title and folder) whose rows were brought up to date after every row now waiting was written: their
// step is not done again for each of their files.
Status finish_row(db::Connection& conn, const db::NewTrack& t, std::set<std::string>* synced = nullptr);

}  // namespace tb::scan::detail
