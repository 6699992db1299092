// The renames of one track, one album and one artist: tags, rows and (for tracks and albums) the files
// on disk, moved with the one file mover. Callable without a window: events go to the state's
// `wiring.emit`, the re-import after a track rename to `rescan`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tb/app/organizer.hpp"
#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app::renames {

using RescanFn = std::function<void(const std::string& path)>;

// The files move through organizer::run_rename, whose run file (`run_file`) lets the next start finish
// a rename that a crash cut short: no row is left naming a file the rename moved away.

// mode "metadata": title tag and row; "filename": the file's name; anything else: both. Pushes
// "library://changed", then hands the file's current path to `rescan`. Fails with "name is empty",
// "querying track", "track not found", "writing tags: {:#}", "renaming track", "{} already exists",
// the mover's texts or "updating track path" (the file then goes back to its old name).
Status track_rename(AppState& st, const RescanFn& rescan, int64_t track_id, const std::string& new_name,
                    const std::string& mode, const std::string& run_file = organizer::default_run_file());

// Answers the album's track count. Folder modes refuse an album whose tracks lie in several folders,
// and one whose folder is itself a music folder or the download folder (its files would leave the
// library and the emptied folder would go).
Result<uint64_t> album_rename(AppState& st, int64_t album_id, const std::string& new_name,
                              const std::string& mode,
                              const std::string& run_file = organizer::default_run_file());

// Answers the number of track rows renamed. Moves no file, so it keeps no run file: a crash leaves
// each file with its tag written or not and every row naming its file.
Result<uint64_t> artist_rename(AppState& st, int64_t artist_id, const std::string& new_name);

}  // namespace tb::app::renames
