// The tag editor: reads one track's file afresh, writes the edited fields into it and re-imports it on
// a thread of its own, so the library row follows the file.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/metadata.hpp"
#include "tb/core/scan/scanner.hpp"
#include "tb/core/scan/tag_edit.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace tb::app {

template <>
struct RecordReader<scan::TagWriteFields> {
  static Result<scan::TagWriteFields> read(const Json& v) { return scan::tag_write_fields_from_json(v); }
};

namespace {

// The stored path of a track. "querying track" (the cause is not shown) or "track not found".
Result<std::string> track_path(db::Connection& c, int64_t id) {
  auto row = db::get_track(c, id);
  if (!row) return Error("querying track");
  if (!*row) return Error("track not found");
  return (*row)->path;
}

// The lock is held while the file is read, so the row and the file agree for the reply.
Result<Json> tag_editor_load(AppState& st, int64_t track_id) {
  auto meta = [&]() -> Result<scan::TrackMetadata> {
    auto conn = st.db.lock();
    TB_TRY_ASSIGN(std::string path, track_path(*conn, track_id));
    auto m = scan::read_track_metadata(path);
    if (!m) return Error("reading tags: " + m.error().full());
    return m;
  }();
  if (!meta) return std::move(meta).error();
  return scan::to_json(*meta);
}

Status tag_editor_save(shell::App& app, AppState& st, int64_t track_id, const scan::TagWriteFields& fields) {
  // Refused before anything is read or written: the file would keep only the text before the NUL.
  TB_TRY(scan::check_tag_texts(fields));
  auto path = [&] {
    auto conn = st.db.lock();
    return track_path(*conn, track_id);
  }();
  if (!path) return std::move(path).error();
  // Fields sent at the value the file already reads as are not written, so their items stay as they
  // are. A file that cannot be read is left to the writer, which names the failure.
  scan::TagWriteFields write = fields;
  if (auto now = scan::read_track_metadata(*path); now.ok()) write = scan::changed_fields(fields, *now);
  if (auto s = scan::write_track_tags(*path, write); !s.ok())
    return Error("writing tags: " + s.error().full());
  // The row is brought up to date before the answer, so that an answer of success means the library
  // shows the new text; a row that cannot be written (a full or read-only data disk) is said so, with
  // the file already holding the new tags.
  // The row as it now stands goes with the event, so a page shows it in place of reading its whole
  // list again; after a failed re-import the pages read their lists again.
  Json changed = nullptr;
  Result<scan::ImportOutcome> recorded = [&] {
    auto conn = st.db.lock();
    auto r = scan::reimport_audio_file(art_folder(), *conn, *path);
    if (r.ok())
      if (auto row = db::track_by_path(*conn, *path); row.ok() && *row)
        changed = Json{{"tracks", Json::array({db::to_json(**row)})}};
    return r;
  }();
  st.wiring.emit(event::kLibraryChanged, std::move(changed));
  (void)app;
  if (!recorded) {
    log::warn("tambrel_lib", "rescan after tag edit failed: " + recorded.error().full());
    return std::move(recorded).error().context("the tags were written into " + *path +
                                               ", but the library could not record them");
  }
  return {};
}

}  // namespace

std::span<const Command> editing_tag_editor_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<tag_editor_load>("tag_editor_load", Exec::Sync, Owner::editing, State{}, Integer{"trackId"}),
      command<tag_editor_save>("tag_editor_save", Exec::Sync, Owner::editing, Handle{}, State{},
                               Integer{"trackId"}, Record<scan::TagWriteFields>{"fields"}),
  };
  return k;
}

}  // namespace tb::app
