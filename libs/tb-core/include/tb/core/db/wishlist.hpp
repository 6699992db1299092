// The wishlist (`wishlist`) and the Soulseek search history (`searches`): records, the edit argument of
// the interface, and the shared statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct WishlistEntry {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> artist;
  std::optional<uint32_t> min_bitrate;  // kbit/s; none = any
  bool lossless_only = false;
  std::optional<uint64_t> min_size;  // bytes; none = any
  std::optional<uint64_t> max_size;  // bytes
  bool enabled = true;
  std::optional<int64_t> last_checked;  // Unix seconds
  std::optional<int64_t> last_hit;      // Unix seconds
  int64_t created_at = 0;               // Unix seconds
};

// The `entry` argument of the wishlist edit, with the interface's keys: id, title, losslessOnly and
// enabled required; artist, minBitrate, minSize, maxSize missing or null for none. Other keys are
// ignored. Integers must be JSON integers (2.0 is refused).
struct WishlistUpdateInput {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> artist;
  std::optional<uint32_t> min_bitrate;
  bool lossless_only = false;
  std::optional<uint64_t> min_size;
  std::optional<uint64_t> max_size;
  bool enabled = false;

  // Fails with "missing field `{key}`" or "invalid type: ..., expected ..." naming the key's value.
  static Result<WishlistUpdateInput> read(const Json& v);
};

struct NewWishlistEntry {
  std::string title;
  std::optional<std::string> artist;
  std::optional<uint32_t> min_bitrate;
  bool lossless_only = false;
  std::optional<uint64_t> min_size;
  std::optional<uint64_t> max_size;
};

struct SavedSearch {
  int64_t id = 0;
  std::string query;
  bool saved = false;
  int64_t last_used = 0;  // Unix seconds
};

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

// last_checked = now; last_hit = now too when `hit`. An unknown id changes nothing. Context
// "marking wishlist checked".
Status mark_wishlist_checked(Connection& c, int64_t entry_id, bool hit);

// Rows with id, query, saved, last_used (by name).
Result<std::vector<SavedSearch>> collect_search_history_rows(Statement& st);
// Rows with id, query, last_used of saved searches (by name); saved is true in every record.
Result<std::vector<SavedSearch>> collect_saved_search_rows(Statement& st);

Json to_json(const WishlistEntry& e);
Json serialize_wishlist(const std::vector<WishlistEntry>& list);
Json to_json(const SavedSearch& s);
Json serialize_saved_searches(const std::vector<SavedSearch>& list);

}  // namespace tb::db
