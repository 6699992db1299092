// Writing the MusicBrainz fixes the user accepted into the audio files. Files only: the rows follow when
// the re-import reads the written files again.
#pragma once

#include <filesystem>
#include <vector>

#include "tb/app/metadata/release_match.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

struct AppState;

// Writes each change's suggested title and artist (nothing else) into its track's file, in order;
// records whose track is gone are skipped. Answers the paths written, one per record written, repeats
// kept. Stops at the first failure: "querying track", or "writing {path}: {cause chain} ({n} of {m} files
// were written before it)"; files written before it keep their new tags. A file that does not read as
// the audio its name claims is never touched. Takes the database lock only to read each track.
Result<std::vector<std::filesystem::path>> apply_track_changes(AppState& st,
                                                               const std::vector<MbTrackChange>& changes);

}  // namespace tb::app
