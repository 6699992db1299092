// The organiser inside the application: its runs over the shared state, the undo journal, and the
// recovery of a run a crash cut short. The planning and the moves are the core library's
// (tb/core/files/organize.hpp); here they get the database lock per step, the journal member, the
// `scanning` flag and the run lock.
//
// Every run that moves library files goes through run_moves, undo or run_rename: organize_apply,
// organize_undo, the move of downloads into the library, the automatic organising of finished
// downloads and the track and album renames. Runs take turns (one at a time, in call order), and
// none but a rename runs beside a library scan: a run holds the `scanning` flag for its length, so a
// scan asked for meanwhile is refused as when another scan runs, and a run asked for while a scan runs
// is refused with "a scan is already running".
// After a run that moved files, the play queue's entries of those tracks (and the monitor's
// `now_playing`) take the paths their rows hold now, so the queue plays the moved files.
// Lock order: the run lock, then `db`, `undo_journal` or `player` (each alone and briefly; `now_playing`
// inside `player`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/files/organize.hpp"

namespace tb::app::organizer {

// Where a run keeps its run file: the application data folder's "organize-journal".
std::string default_run_file();

// organize_preview: one change per library track. Fails with the pattern check's text, or the track
// list's outermost context ("preparing track list", "querying tracks", "collecting tracks").
Result<std::vector<OrganizeChange>> preview(AppState& st, const std::string& pattern);

// Carries the changes out (files::apply_organize_move) and keeps the journal as `use` says. Answers the
// number of files moved, or the text of the step that stopped the run (the moves before it stay made
// and, unless JournalUse::Keep, journalled). Pushes nothing: the caller announces the change.
Result<uint64_t> run_moves(AppState& st, const std::vector<OrganizeChange>& changes, files::JournalUse use,
                           const std::string& run_file = default_run_file());

// Notes `folder`, a destination outside the music and download folders that a move of downloads went
// into: the undo that takes the files back out of it leaves the folder itself, which the user chose, as
// it leaves the music and download folders. Kept for the program's run.
void note_undo_root(AppState& st, const std::string& folder);

// organize_apply: run_moves with the journal replaced, then "library://changed" (through the state's
// `wiring.emit`) on success or after a stop that followed moves. A stop after n moves answers
// "{n} file{s} moved before the organiser stopped: " and the stop's text; those moves are in the
// journal, so organize_undo puts them back. Changes
// that share a target are refused before anything moves, each named: "track {} conflicts with track {}
// at {}", joined by "; "; so are changes that files::check_organize_changes refuses against the library
// and the music folders.
Result<uint64_t> apply(AppState& st, const std::vector<OrganizeChange>& changes,
                       const std::string& run_file = default_run_file());

// organize_undo: takes the journal and moves its files back, last move first; "library://changed" on
// success (an empty journal answers 0). A stop answers its text and keeps the entries not undone.
Result<uint64_t> undo(AppState& st, const std::string& run_file = default_run_file());

// A track or album rename (files::apply_rename): its tag phase and its file moves, in turn with the runs
// above, whose run file they share. Unlike those it may run beside a scan: the moving files' holds keep
// the scan off each file until its row has followed. Answers the number of files moved, or the text of
// the step that stopped it. A rename that keeps its run file (it could not be settled) leaves the
// organiser unsettled, as recover does.
Result<uint64_t> run_rename(AppState& st, const files::RenamePlan& plan,
                            const std::string& run_file = default_run_file());

// Fails while an earlier run file is not settled, with a plain reason: every run above refuses then,
// and the renames call it before they write a tag.
Status check_settled(AppState& st);

// At start-up, before anything scans: settles a run a crash cut short (a rename is carried through to
// its end) and fills the journal with the moves it really made. A run file that cannot be settled (a
// drive not there, a library that cannot be written, a file it cannot read) stays: its files (every
// file, for one it cannot read) are held out of every scan, every run is refused, and the failure is
// answered for the caller to log.
Status recover(AppState& st, const std::string& run_file = default_run_file());

// Before a scan: tries again to settle a run file that was not settled.
void retry_unsettled(AppState& st, const std::string& run_file = default_run_file());

// Once per unsettled run: the text that tells the user an earlier rename could not be finished, and why.
std::optional<std::string> take_notice(AppState& st);

}  // namespace tb::app::organizer
