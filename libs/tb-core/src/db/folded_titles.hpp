// The library's track titles in full Unicode lower case, held in memory by a connection so that the
// wishlist's library check is one look-up instead of a walk over every track. The database file holds
// no index on a function of the program (the stock sqlite3 could then neither check nor write the
// tracks table), so the folded key lives here. Rows this connection changes are noted through SQLite's
// update hook and read again before the next look-up; another connection's commit (PRAGMA
// data_version) sends the whole set back to the database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::db {
class Connection;
}

namespace tb::db::detail {

class FoldedTitles {
 public:
  // Registers the update hook on `db`; the object must outlive the connection's use of it.
  void watch(sqlite3* db) noexcept;

  // Whether a track's title equals `title` with both in full Unicode lower case, and, with an artist,
  // the track's artist equals it byte for byte (a track without one does not match).
  Result<bool> has_track(Connection& c, std::string_view title, const std::optional<std::string>& artist);

 private:
  static void on_change(void* self, int op, const char* db_name, const char* table, sqlite3_int64 id);
  Status bring_up_to_date(Connection& c);
  Status read_all(Connection& c);
  // A track under its title's key, with its artist's hash (none without an artist), so that a check
  // with an artist reads only the rows that can match.
  struct Entry {
    int64_t id;
    std::optional<uint64_t> artist;
  };
  void put(int64_t id, uint64_t key, std::optional<uint64_t> artist);
  void drop(int64_t id);

  // Past this many changed rows one read of every title costs less than the rows one by one.
  static constexpr size_t kMostChanged = 2000;

  bool read_ = false;         // the set has been read and follows the changes since
  bool all_changed_ = false;  // too many rows changed to follow one by one
  int64_t data_version_ = -1;
  std::vector<int64_t> changed_;                     // rows to read again, in the order changed
  std::unordered_map<int64_t, uint64_t> key_of_;     // track id -> hash of its folded title
  std::unordered_multimap<uint64_t, Entry> by_key_;  // hash of a folded title -> its tracks
};

}  // namespace tb::db::detail
