// The wishlist commands of the interface: add, edit, list, switch on and off, remove. Each runs one
// statement under the database lock; the wishlist task sees the change at its next pass.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/wishlist.hpp"

namespace tb::app {

// Hands the parsing of the `entry` argument to the input type's own reader. The specialization has
// to stand ahead of the command table, the first place that could instantiate the template for
// this type.
template <>
struct RecordReader<db::WishlistUpdateInput> {
  static Result<db::WishlistUpdateInput> read(const Json& v) { return db::WishlistUpdateInput::read(v); }
};

namespace {

// Passes `st.db` itself instead of a locked connection as its neighbours do, so the locking is
// left to the callee. Limits that were not given stay empty optionals and do not turn into zero.
Result<int64_t> wishlist_add(AppState& st, std::string title, std::optional<std::string> artist,
                             std::optional<uint32_t> min_bitrate, bool lossless_only,
                             std::optional<uint64_t> min_size, std::optional<uint64_t> max_size) {
  return db::insert_wishlist_entry_locked(
      st.db, db::NewWishlistEntry{std::move(title), std::move(artist), min_bitrate, lossless_only, min_size,
                                  max_size});
}

// The guard from `lock()` is a temporary that lives until the full expression ends, so the lock
// covers the whole call.
Status wishlist_update(AppState& st, db::WishlistUpdateInput entry) {
  return db::update_wishlist_entry(*st.db.lock(), entry);
}

Result<Json> wishlist_list(AppState& st) {
  TB_TRY_ASSIGN(auto list, db::wishlist_query(*st.db.lock()));
  return db::serialize_wishlist(list);
}

Status wishlist_toggle(AppState& st, int64_t id, bool enabled) {
  return db::set_wishlist_enabled(*st.db.lock(), id, enabled);
}

Status wishlist_remove(AppState& st, int64_t id) {
  return db::remove_wishlist_entry(*st.db.lock(), id);
}

}  // namespace

std::span<const Command> session_wishlist_commands() {
  using namespace cmd;
  // The argument descriptors follow the order of the handler's parameters after the state:
  // "minBitrate" is third here and fills `min_bitrate`. Reordering one side means reordering the
  // other.
  static const Command k[] = {
      command<wishlist_add>("wishlist_add", Exec::Sync, Owner::session, State{}, Text{"title"},
                            OptText{"artist"}, OptCount{"minBitrate"}, Flag{"losslessOnly"},
                            OptSize{"minSize"}, OptSize{"maxSize"}),
      command<wishlist_update>("wishlist_update", Exec::Sync, Owner::session, State{},
                               Record<db::WishlistUpdateInput>{"entry"}),
      command<wishlist_list>("wishlist_list", Exec::Sync, Owner::session, State{}),
      command<wishlist_toggle>("wishlist_toggle", Exec::Sync, Owner::session, State{}, Integer{"id"},
                               Flag{"enabled"}),
      command<wishlist_remove>("wishlist_remove", Exec::Sync, Owner::session, State{}, Integer{"id"}),
  };
  // The returned span does not own the table; the array is static so that the span stays valid
  // after the return.
  return k;
}

}  // namespace tb::app
