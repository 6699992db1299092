// The organiser: planning where each library file goes by the pattern, carrying the moves out with the
// file mover while the stored paths follow, and moving them back (the undo journal). Knows nothing of
// the application state, threads or events: the caller hands in a way to run one database step under
// its lock, the journal it holds, and the path of the run file.
//
// The run file makes a run safe against a crash: before the first move it is written atomically with
// the journal as it stood and every move the run may make; each move then appends a short mark when it
// starts ("a"), when it is done and its row updated ("d"), or when it is passed over ("s"). At the next
// start recover_organize_run finishes the one move that may have been cut short, from what is on disk,
// and answers the journal of the moves that were really made; then the file goes. A run that ends
// normally removes it.
//
// The renames of a track or an album write the same run file (kind "rename") before their first move,
// with the folder their moves empty. A rename is one act the user asked for, so its recovery finishes
// it: every file not at its target yet is moved there, every row is pointed at the place its file lies
// at, and the emptied folder goes. No row is left naming a file that a rename moved away.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/scan/moving_files.hpp"

namespace tb::files {

// One planned or carried-out move. In the undo journal `from` is where the file is now and `to` where
// it goes back to. `to` is empty when there is no target; `error` is none when the move can be made.
struct OrganizeChange {
  int64_t track_id = 0;
  std::string from;
  std::string to;
  std::optional<std::string> error;
  bool operator==(const OrganizeChange&) const = default;
};

// {"track_id","from","to","error"} in that order.
Json to_json(const OrganizeChange& c);
// An object with those keys (a missing "error" is null, unknown keys are passed over) or an array of
// exactly four elements in that order. Fails naming "struct OrganizeChange".
Result<OrganizeChange> organize_change_from_json(const Json& v);

// One change per track, in the tracks' order: the target under the first music folder that holds the
// track (byte-wise prefix ending at a '/'), or "outside the configured music folders"; "already in
// place" when the target is the stored path (the target is then not claimed); "conflicts with track
// {}" on every track of a set whose targets are equal, naming the first other track of the set.
std::vector<OrganizeChange> plan_organize(const std::vector<db::Track>& tracks,
                                          const std::vector<std::string>& music_folders,
                                          std::string_view pattern);

// Runs one database step under the caller's database lock (taken and released per call).
using WithDb = std::function<Status(const std::function<Status(db::Connection&)>&)>;

// Whether the file `path` lies strictly inside `folder` once the links of the folders on the way are
// resolved, the folder's own and those above the file (the file's own name is not followed; folders
// not made yet are taken as written, ".." included). A relative path, an empty folder or a link loop is
// never inside.
bool file_inside(const std::string& path, const std::string& folder);

// The changes a caller hands in, checked against the library before any of them moves: each change
// that would be carried out (no error, a target) must name a library track, its `from` must be that
// track's stored path, and its `to` must lie inside one of `music_folders` (file_inside). Fails naming
// every refused change, joined by "; ": "track {} not found", "track {} is not at {}", "target {} of
// track {} is outside the music folders"; or with the track lookup's outermost context.
Status check_organize_changes(const WithDb& with_db, const std::vector<OrganizeChange>& changes,
                              const std::vector<std::string>& music_folders);

// What a finished run leaves to the caller's journal.
enum class JournalUse {
  Replace,  // organize_apply, downloads_move: the run's moves replace the journal; a run that stops
            // adds the moves it made to the journal it found
  Append,   // a run already known to stop short (downloads_move at a track it cannot read): its moves
            // are added to the journal it found, as for a run that stops
  Keep,     // the automatic organising of downloads: the journal is left as it was
};

struct MoveRun {
  uint64_t moved = 0;                   // files moved (or moved back)
  std::vector<OrganizeChange> journal;  // the journal to keep after the run
  std::optional<Error> error;           // the step that stopped the run; earlier moves stay made
};

// Carries the changes out in order: changes with an error or no target, and targets where anything
// exists, are passed over; otherwise the target's folders are made, the file is moved (never over
// anything) and the row's path updated. A row that cannot be updated sends the file back before the
// run stops with "updating track path". Stops at the first failure: "create {}: {}", the mover's texts,
// "updating track path", or "writing organiser journal {}: {}" before anything moved.
MoveRun apply_organize_move(const WithDb& with_db, const std::vector<OrganizeChange>& changes,
                            std::vector<OrganizeChange> journal, JournalUse use, const std::string& run_file);

// Moves the journal's files back, last move first. Entries whose file is gone from `from` or whose `to`
// is taken are passed over and dropped; a stop keeps every entry not yet handled (the failing one too).
MoveRun undo_organize_moves(const WithDb& with_db, std::vector<OrganizeChange> journal,
                            const std::string& run_file);

// The moves of one track or album rename, each from the row's stored path to a target that was free when
// the rename was checked: the run file is written before the first move; each file is moved (never over
// anything) and its row's path updated while `moving` holds both paths for a scan running meanwhile; a
// row that cannot follow sends its file back. After the last move `emptied_folder` (may be empty: none)
// is removed when nothing is left in it. Stops at the first failure with apply_organize_move's texts;
// the moves made stay made, and the run file goes however the run ends. The journal is handed back as
// it came.
MoveRun apply_rename_moves(const WithDb& with_db, const std::vector<OrganizeChange>& moves,
                           std::vector<OrganizeChange> journal, const std::string& emptied_folder,
                           scan::MovingFiles& moving, const std::string& run_file);

// Finishes a run that a crash cut short and removes its run file. Answers the journal to keep, or none
// when there was no run file. A run file that cannot be read is left in place and fails with
// "reading organiser journal {}: {}", so nothing is undone on a guess. A rename's run is finished (see
// above); a move it cannot finish leaves its file where it lies with its row pointing there, and when a
// row cannot be pointed at its file the run file stays for the next start and the recovery fails with
// "finishing a rename: " and that step's error. Recovery cut short by another crash is recovered again.
Result<std::optional<std::vector<OrganizeChange>>> recover_organize_run(const WithDb& with_db,
                                                                        const std::string& run_file);

}  // namespace tb::files
