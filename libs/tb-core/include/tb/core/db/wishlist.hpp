// The wishlist (`wishlist`): its record, the edit argument of the interface, and the shared statements.
// Every form of the record (the struct, the row reader, the insert and update with their binders, the
// edit argument's reader and the JSON writer) is expanded from the one column list below, so a new
// column is one line there plus its migration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/searches.hpp"
#include "tb/core/db/sqlite.hpp"

// Each line: the column (also the member and the JSON key), its C++ type, who writes it, and the key
// the interface sends it under in the edit argument (none for columns it never sends).
//   id     the row id
//   edit   the user's criteria: written by the insert (?1, ?2, ... in list order) and the update
//   toggle written by the update only (the insert always enables)
//   task   the wishlist task's marks
//   table  the table's default
// clang-format off
#define TB_WISHLIST_COLUMNS(X)                                                        \
  X(id, int64_t, id, "id")                                                            \
  X(title, std::string, edit, "title")                                                \
  X(artist, std::optional<std::string>, edit, "artist")                               \
  X(min_bitrate, std::optional<uint32_t>, edit, "minBitrate")   /* kbit/s; none = any */ \
  X(lossless_only, bool, edit, "losslessOnly")                                        \
  X(min_size, std::optional<uint64_t>, edit, "minSize")         /* bytes; none = any */  \
  X(max_size, std::optional<uint64_t>, edit, "maxSize")         /* bytes; none = any */  \
  X(enabled, bool, toggle, "enabled")                                                 \
  X(last_checked, std::optional<int64_t>, task, "")             /* Unix seconds */       \
  X(last_hit, std::optional<int64_t>, task, "")                 /* Unix seconds */       \
  X(created_at, int64_t, table, "")                             /* Unix seconds */
// clang-format on

namespace tb::db {

#define TB_WISHLIST_MEMBER(name, type, role, key) type name{};
struct WishlistEntry {
  TB_WISHLIST_COLUMNS(TB_WISHLIST_MEMBER)
  bool operator==(const WishlistEntry&) const = default;
};
#undef TB_WISHLIST_MEMBER

// What the insert writes: the `edit` columns.
#define TB_WISHLIST_EDIT_MEMBER(name, type, role, key) TB_WISHLIST_IF_EDIT_##role(type name{};)
#define TB_WISHLIST_IF_EDIT_id(x)
#define TB_WISHLIST_IF_EDIT_edit(x) x
#define TB_WISHLIST_IF_EDIT_toggle(x)
#define TB_WISHLIST_IF_EDIT_task(x)
#define TB_WISHLIST_IF_EDIT_table(x)
struct NewWishlistEntry {
  TB_WISHLIST_COLUMNS(TB_WISHLIST_EDIT_MEMBER)
};
#undef TB_WISHLIST_EDIT_MEMBER

// The `entry` argument of the wishlist edit: the columns with an interface key (id, the criteria and
// the switch). Keys of non-optional members are required; optional ones missing or null are none.
// Other keys are ignored. Integers must be JSON integers (2.0 is refused).
#define TB_WISHLIST_INPUT_MEMBER(name, type, role, key) TB_WISHLIST_IF_INPUT_##role(type name{};)
#define TB_WISHLIST_IF_INPUT_id(x) x
#define TB_WISHLIST_IF_INPUT_edit(x) x
#define TB_WISHLIST_IF_INPUT_toggle(x) x
#define TB_WISHLIST_IF_INPUT_task(x)
#define TB_WISHLIST_IF_INPUT_table(x)
struct WishlistUpdateInput {
  TB_WISHLIST_COLUMNS(TB_WISHLIST_INPUT_MEMBER)

  // Reads the keys in column order; fails with "missing field `{key}`" or "invalid type: ..., expected
  // ..." / "invalid value: ..., expected ..." for the first bad one.
  static Result<WishlistUpdateInput> read(const Json& v);
};
#undef TB_WISHLIST_INPUT_MEMBER

// The column names in column order, as the list declares them.
const std::vector<std::string>& wishlist_columns();

// Newest entry first. Contexts "preparing wishlist", "querying wishlist", "collecting wishlist".
Result<std::vector<WishlistEntry>> wishlist_query(Connection& c);
// One row of "SELECT * FROM wishlist", by column name.
Result<WishlistEntry> wishlist_entry_from_row(const Row& r);

// Adds an enabled entry and answers its id. On failure the error's text is "adding wishlist" (the
// cause stays in the chain for logs). The caller must hold the database lock; see the locking form
// below.
Result<int64_t> insert_wishlist_entry(Connection& c, const NewWishlistEntry& e);
// The same, taking and releasing the database lock itself: `db` is the application state's guarded
// connection (anything whose lock() yields an accessor to a Connection). Must not be called while
// that lock is held.
template <typename GuardedDb>
Result<int64_t> insert_wishlist_entry_locked(GuardedDb& db, const NewWishlistEntry& e) {
  auto conn = db.lock();
  return insert_wishlist_entry(*conn, e);
}

// Writes the criteria and the switch of entry `in.id` (absent optionals as NULL); the marks and the
// creation time stay. An unknown id changes nothing. Context "updating wishlist".
Status update_wishlist_entry(Connection& c, const WishlistUpdateInput& in);
// Context "toggling wishlist".
Status set_wishlist_enabled(Connection& c, int64_t id, bool enabled);
// Context "removing wishlist".
Status remove_wishlist_entry(Connection& c, int64_t id);

// last_checked = now; last_hit = now too when `hit`. An unknown id changes nothing. Context
// "marking wishlist checked".
Status mark_wishlist_checked(Connection& c, int64_t entry_id, bool hit);

// Whether the library holds the track an entry asks for: a title equal to `title` once both are
// lower-cased (full Unicode mapping, no trimming) and, when `artist` is given (even empty), an artist
// equal to it byte for byte. One look-up on the folded-title index.
Result<bool> library_has_track(Connection& c, std::string_view title,
                               const std::optional<std::string>& artist);

Json to_json(const WishlistEntry& e);
Json serialize_wishlist(const std::vector<WishlistEntry>& list);

}  // namespace tb::db
