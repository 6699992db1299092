// The organiser: planning where each library file goes by the pattern, carrying the moves out with the
// file mover while the stored paths follow, and moving them back (the undo journal). Knows nothing of
// the application state, threads or events: the caller hands in a way to run one database step under
// its lock, the journal it holds, and the path of the run file.
//
// The run file makes a run safe against a crash: before the first step it is written atomically (and
// its folder synced) with the journal as it stood and every move the run may make; each move then
// appends a short mark when it starts ("a"), when it is done and its row updated ("d"), or when it is
// passed over ("s"). At the next start recover_organize_run settles the run from what is on disk and
// answers the journal of the moves that were really made; then the file goes. A run that ends normally
// removes it. A run file that is still there is never overwritten: every new run is refused until it is
// settled.
//
// The renames of a track or an album write the same run file (kind "rename") before their first step,
// with the folder their moves empty and, for an album, its tag phase ("t" once the tags and rows are
// done; "b" when the rename stopped and moves its files back). A rename is one act the user asked for,
// so its recovery finishes it. No row is left naming a file that a rename moved away.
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

// Where a track's stored path must be for a move: at its source (a move about to be made), or at its
// source or its target (a move read back from a run file, which may have been made).
enum class StoredAt { Source, SourceOrTarget };

// The one check of a move before it is made or settled, shared by the organiser's apply, its undo and
// the recovery of a run file: why the move must not be carried out, or none. Both paths named; the
// target (and, read back, the source) inside one of `roots` (file_inside); the track there, its stored
// path where `at` says; the two paths not one file (the same text, or one inode under two names, as a
// hard link or a file system that ignores letter case makes). Texts: "target {} of track {} is outside
// the music folders", "source {} of track {} is outside the music folders", "track {} not found",
// "track {} is not at {}", "track {} is at neither {} nor {}", "{} and {} are one file".
std::optional<std::string> refuse_move(db::Connection& conn, const OrganizeChange& m,
                                       const std::vector<std::string>& roots, StoredAt at);

// The changes a caller hands in, checked against the library before any of them moves (refuse_move,
// StoredAt::Source, for each change that would be carried out: no error, a target). Fails naming every
// refused change, joined by "; "; or with the track lookup's outermost context.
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
// Afterwards each folder the run emptied of the files it moved goes, upward, but never a folder of `roots`
// (the music folders and the download folder), one outside them or one that still holds anything.
MoveRun apply_organize_move(const WithDb& with_db, const std::vector<OrganizeChange>& changes,
                            std::vector<OrganizeChange> journal, JournalUse use, const std::string& run_file,
                            const std::vector<std::string>& roots = {});

// Moves the journal's files back, last move first. Entries whose file is gone from `from` or whose `to`
// is taken are passed over and dropped; a stop keeps every entry not yet handled (the failing one too).
// The journal is the program's own (entries read back from a run file were checked by the recovery).
// The folders the moves back emptied go as apply_organize_move's do, never one of `roots`.
MoveRun undo_organize_moves(const WithDb& with_db, std::vector<OrganizeChange> journal,
                            const std::string& run_file, const std::vector<std::string>& roots = {});

// An album rename's tag phase: the album title written into each file's tag, then the album's rows
// renamed (db::rename_album_rows).
struct AlbumTags {
  int64_t album_id = 0;
  std::string album;
  std::vector<std::pair<int64_t, std::string>> files;  // track id, stored path
};

// One track or album rename: its tag phase (albums, metadata modes), then its file moves, each from the
// row's stored path to a target that was free when the rename was checked, then the folder the moves
// empty (may be empty: none).
struct RenamePlan {
  std::vector<OrganizeChange> moves;
  std::string emptied_folder;
  std::optional<AlbumTags> tags;
};

// Carries a rename out under its run file, written before the tag phase: the tags ("writing tags on {}:
// {:#}" stops it, files written before keep the title) and the rows (their outermost context), then
// each file moved (never over anything) and its row's path updated while `moving` holds both paths for
// a scan running meanwhile; a row that cannot follow sends its file back. A move that fails after
// others were made moves those back, so the album stays in one folder, and answers "{n} of {total}
// files had moved when the rename stopped; they were moved back to {old folder}: " and the cause. At
// the end the emptied folder goes when nothing is left in it, and the folders and the library are
// synced (a failed sync fails the rename and keeps the run file). An earlier run file still there
// refuses the rename before anything. The journal is handed back as it came.
MoveRun apply_rename(const WithDb& with_db, const RenamePlan& plan, std::vector<OrganizeChange> journal,
                     scan::MovingFiles& moving, const std::string& run_file);

// What the recovery of a run file found.
struct Recovery {
  bool found = false;                   // a run file was there
  bool settled = true;                  // the run file is gone: nothing is left to settle
  bool unreadable = false;              // the run file could not be read: it names nothing for sure
  std::optional<Error> error;           // why the run file stays
  std::vector<OrganizeChange> journal;  // settled: the journal to keep
  std::vector<std::string> held;        // not settled: the paths its moves name, for the scan to pass by
};

// Settles a run that a crash (or an error) left, from what is on disk, and removes its run file once
// every move it names is settled: the file found at one of its two places and its row naming that place,
// and, for a rename, the rename finished (its tags, its rows, every file at its target, or back at its
// source when it had stopped). Every move and journal entry read back passes refuse_move against
// `roots` (StoredAt::SourceOrTarget); what fails is passed over with a log line and left untouched. A
// move found at neither place (a drive that is not there) or whose row cannot be written keeps the run
// file, leaves files and rows as they were found and answers why; so does a run file that cannot be
// read ("reading organiser journal {}: {}"). Each later call tries again.
Recovery recover_organize_run(const WithDb& with_db, const std::string& run_file,
                              const std::vector<std::string>& roots);

}  // namespace tb::files
