// The search history commands: the recent and the saved searches the interface offers again, and
// keeping, deleting and clearing them. Each runs one statement under the database lock.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/searches.hpp"

namespace tb::app {

namespace {

Result<Json> search_history(AppState& st, int64_t limit) {
  TB_TRY_ASSIGN(auto rows, db::search_history(*st.db.lock(), limit));
  return db::serialize_saved_searches(rows);
}

Result<Json> search_saved(AppState& st) {
  TB_TRY_ASSIGN(auto rows, db::saved_searches(*st.db.lock()));
  return db::serialize_saved_searches(rows);
}

Status search_set_saved(AppState& st, int64_t id, bool saved) {
  return db::set_search_saved(*st.db.lock(), id, saved);
}

Status search_delete(AppState& st, int64_t id) {
  return db::delete_search(*st.db.lock(), id);
}

Status search_clear_history(AppState& st) {
  return db::clear_search_history(*st.db.lock());
}

}  // namespace

std::span<const Command> session_search_history_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<search_history>("search_history", Exec::Sync, Owner::session, State{}, Integer{"limit"}),
      command<search_saved>("search_saved", Exec::Sync, Owner::session, State{}),
      command<search_set_saved>("search_set_saved", Exec::Sync, Owner::session, State{}, Integer{"id"},
                                Flag{"saved"}),
      command<search_delete>("search_delete", Exec::Sync, Owner::session, State{}, Integer{"id"}),
      command<search_clear_history>("search_clear_history", Exec::Sync, Owner::session, State{}),
  };
  return k;
}

}  // namespace tb::app
