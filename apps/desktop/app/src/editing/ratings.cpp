// Ratings, loved marks and removal from the library: one track or a selection. They change rows only;
// no audio file is opened, moved or deleted, and no event is pushed (the page reloads by itself).
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/scanner.hpp"

namespace tb::app {

namespace {

// One statement per id in list order under one hold of the lock, all in one commit (one per id made
// 100,000 ids take over half a minute): the first failure stops the list and the ids before it keep their
// change. Answers the number of ids.
template <typename F>
Result<uint64_t> for_each_id(AppState& st, const std::vector<int64_t>& ids, F&& one) {
  auto conn = st.db.lock();
  TB_TRY(db::each_in_one_commit(*conn, ids, one));
  return static_cast<uint64_t>(ids.size());
}

Status track_set_rating(AppState& st, int64_t id, uint32_t rating) {
  auto conn = st.db.lock();
  return db::set_track_rating(*conn, id, rating);
}

Status track_set_loved(AppState& st, int64_t id, bool loved) {
  auto conn = st.db.lock();
  return db::set_track_loved(*conn, id, loved);
}

Result<uint64_t> bulk_set_rating(AppState& st, const std::vector<int64_t>& ids, uint32_t rating) {
  return for_each_id(st, ids,
                     [&](db::Connection& c, int64_t id) { return db::set_track_rating(c, id, rating); });
}

Result<uint64_t> bulk_set_loved(AppState& st, const std::vector<int64_t>& ids, bool loved) {
  return for_each_id(st, ids,
                     [&](db::Connection& c, int64_t id) { return db::set_track_loved(c, id, loved); });
}

Result<uint64_t> bulk_delete_from_library(AppState& st, const std::vector<int64_t>& ids) {
  return for_each_id(st, ids, db::delete_track);
}

// The tracks under a folder (a music folder the user takes out), whatever their files: the rows go, the
// files stay. Answers how many went.
Result<uint64_t> remove_folder_tracks(AppState& st, const std::string& folder) {
  if (folder.empty()) return Error("no folder given");
  std::vector<int64_t> ids;
  auto conn = st.db.lock();
  {
    TB_TRY_ASSIGN(db::Statement q, conn->prepare("SELECT id, path FROM tracks"));
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) break;
      if (scan::path_is_under(q.row().get_text(1), folder)) ids.push_back(q.row().get_i64(0));
    }
  }
  TB_TRY(db::each_in_one_commit(*conn, ids, db::delete_track));
  return static_cast<uint64_t>(ids.size());
}

}  // namespace

std::span<const Command> editing_rating_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<track_set_rating>("track_set_rating", Exec::Sync, Owner::editing, State{}, Integer{"id"},
                                Count{"rating"}),
      command<track_set_loved>("track_set_loved", Exec::Sync, Owner::editing, State{}, Integer{"id"},
                               Flag{"loved"}),
      command<bulk_set_rating>("bulk_set_rating", Exec::Sync, Owner::editing, State{},
                               IntegerList{"trackIds"}, Count{"rating"}),
      command<bulk_set_loved>("bulk_set_loved", Exec::Sync, Owner::editing, State{}, IntegerList{"trackIds"},
                              Flag{"loved"}),
      command<bulk_delete_from_library>("bulk_delete_from_library", Exec::Sync, Owner::editing, State{},
                                        IntegerList{"trackIds"}),
      command<remove_folder_tracks>("remove_folder_tracks", Exec::Sync, Owner::editing, State{},
                                    Text{"folder"}),
  };
  return k;
}

}  // namespace tb::app
