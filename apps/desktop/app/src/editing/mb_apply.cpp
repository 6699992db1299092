// The apply step of the MusicBrainz auto-tag: accepted title and artist fixes written into the files,
// then one re-import of the written files on a thread of its own.
#include "tb/app/editing/mb_apply.hpp"

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace tb::app {

Result<std::vector<std::filesystem::path>> apply_track_changes(AppState& st,
                                                               const std::vector<MbTrackChange>& changes) {
  std::vector<std::filesystem::path> written;
  for (const auto& c : changes) {
    std::optional<db::Track> track;
    {
      auto conn = st.db.lock();
      auto got = db::get_track(*conn, c.track_id);
      if (!got) return std::move(got).error();
      track = std::move(*got);
    }
    if (!track) continue;
    scan::TagWriteFields f;
    f.title = c.suggested_title;
    f.artist = c.suggested_artist;
    // No lock while the file is written: the tag writer replaces the file whole (copy, then rename).
    // A file that does not read as the audio its name claims is refused by the writer, untouched; the
    // answer names it and counts only the files written before it.
    if (auto w = scan::write_track_tags(track->path, f); !w) {
      const size_t n = written.size();
      return Error("writing " + track->path + ": " + w.error().full() + " (" + std::to_string(n) + " of " +
                   std::to_string(changes.size()) + (changes.size() == 1 ? " file was" : " files were") +
                   " written before it)");
    }
    written.emplace_back(track->path);
  }
  return written;
}

namespace {

Result<uint64_t> mb_apply_album(shell::App& app, const std::vector<MbTrackChange>& changes) {
  TB_TRY_ASSIGN(auto st, require_state(app, "mb_apply_album"));
  TB_TRY_ASSIGN(auto written, apply_track_changes(*st, changes));
  const uint64_t count = written.size();
  // The rows follow when the files are read again; that thread announces the change.
  if (!written.empty()) rescan_after_auto_tag(app, art_folder(), std::move(written));
  return count;
}

}  // namespace

std::span<const Command> editing_autotag_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<mb_apply_album>("mb_apply_album", Exec::Sync, Owner::editing, Handle{},
                              RecordList<MbTrackChange>{"changes"}),
  };
  return k;
}

}  // namespace tb::app
