/*
 * Answers whether a title is in the tracks table by hashing its lower-case form and confirming
 * each hit against the track's own row. The update hook collects the ids of changed rows; the next
 * look-up first works that list off, or reads the whole table when the list is not enough, and
 * only then searches. Two maps are kept in step: by_key_ leads from a hash to its tracks, and
 * key_of_ remembers the hash a track was filed under so that its entry can be found and removed
 * later.
 */
#include "folded_titles.hpp"

#include <cstring>
#include <functional>

#include "tb/core/db/sqlite.hpp"
#include "unicode.hpp"

namespace tb::db::detail {

namespace {

// has_track hashes its folded title with the same function; the two must stay alike or look-ups
// miss.
uint64_t fold_key(std::string_view title) {
  return std::hash<std::string>{}(to_lower(title));
}

std::optional<uint64_t> artist_key(const Row& r, int column) {
  if (r.type(column) != ValueType::Text) return std::nullopt;
  return std::hash<std::string_view>{}(r.get_text(column));
}

}  // namespace

void FoldedTitles::watch(sqlite3* db) noexcept {
  sqlite3_update_hook(db, &FoldedTitles::on_change, this);
}

// Runs inside SQLite for every row written through this connection: it may only take note.
void FoldedTitles::on_change(void* self, int, const char* db_name, const char* table, sqlite3_int64 id) {
  auto* t = static_cast<FoldedTitles*>(self);
  // Before the first read, or once a full read is due, single ids add nothing, since read_all
  // covers them.
  if (!t->read_ || t->all_changed_) return;
  if (std::strcmp(table, "tracks") != 0 || std::strcmp(db_name, "main") != 0) return;
  // The 2000th id still fits; the 2001st change empties the list and asks for a full read instead.
  if (t->changed_.size() >= kMostChanged) {
    t->all_changed_ = true;
    t->changed_.clear();
    return;
  }
  t->changed_.push_back(id);
}

void FoldedTitles::put(int64_t id, uint64_t key, std::optional<uint64_t> artist) {
  // After a title change the entry under the old hash has to go first, and emplace would not
  // overwrite the old key in key_of_.
  drop(id);
  key_of_.emplace(id, key);
  by_key_.emplace(key, Entry{id, artist});
}

void FoldedTitles::drop(int64_t id) {
  auto it = key_of_.find(id);
  if (it == key_of_.end()) return;
  auto [from, to] = by_key_.equal_range(it->second);
  for (auto k = from; k != to; ++k) {
    // Tracks with equal titles share a hash, so the id picks the entry; erasing it invalidates k,
    // hence the break.
    if (k->second.id == id) {
      by_key_.erase(k);
      break;
    }
  }
  key_of_.erase(it);
}

Status FoldedTitles::read_all(Connection& c) {
  key_of_.clear();
  by_key_.clear();
  // Stays false until the last row is in, so a read that fails midway is not taken for a complete
  // set.
  read_ = false;
  TB_TRY_ASSIGN(Statement q, c.prepare("SELECT id, title, artist FROM tracks"));
  for (;;) {
    TB_TRY_ASSIGN(bool more, q.step());
    if (!more) break;
    const Row r = q.row();
    const int64_t id = r.get_i64(0);
    const uint64_t key = fold_key(r.get_text(1));
    key_of_.emplace(id, key);
    by_key_.emplace(key, Entry{id, artist_key(r, 2)});
  }
  read_ = true;
  all_changed_ = false;
  changed_.clear();
  return {};
}

Status FoldedTitles::bring_up_to_date(Connection& c) {
  TB_TRY_ASSIGN(int64_t version, c.data_version());
  // Inside a transaction what is read may still be rolled back (no hook tells of that): the rows read
  // stay noted, so the first look-up after it reads them again.
  const bool in_transaction = c.in_transaction();
  if (!read_ || all_changed_ || version != data_version_) {
    TB_TRY(read_all(c));
    data_version_ = version;
    all_changed_ = in_transaction;
    return {};
  }
  if (changed_.empty()) return {};
  TB_TRY_ASSIGN(Statement q, c.prepare_cached("SELECT title, artist FROM tracks WHERE id = ?1"));
  for (int64_t id : changed_) {
    TB_TRY(q.reset());
    TB_TRY(q.bind(1, id));
    TB_TRY_ASSIGN(bool row, q.step());
    if (row)
      put(id, fold_key(q.row().get_text(0)), artist_key(q.row(), 1));
    else
      drop(id);
  }
  if (!in_transaction) changed_.clear();
  return {};
}

Result<bool> FoldedTitles::has_track(Connection& c, std::string_view title,
                                     const std::optional<std::string>& artist) {
  if (auto s = bring_up_to_date(c); !s.ok()) {
    read_ = false;  // read everything again next time
    return std::move(s).error();
  }
  const std::string folded = to_lower(title);
  auto [from, to] = by_key_.equal_range(std::hash<std::string>{}(folded));
  if (from == to) return false;
  const std::optional<uint64_t> wanted =
      artist ? std::optional<uint64_t>(std::hash<std::string_view>{}(*artist)) : std::nullopt;
  // The keys are hashes: each candidate's own row decides.
  TB_TRY_ASSIGN(Statement q, c.prepare_cached("SELECT title, artist FROM tracks WHERE id = ?1"));
  for (auto k = from; k != to; ++k) {
    // An entry without an artist differs from a wanted hash as well, so it is passed over without
    // reading its row.
    if (wanted && k->second.artist != wanted) continue;
    TB_TRY(q.reset());
    TB_TRY(q.bind(1, k->second.id));
    TB_TRY_ASSIGN(bool row, q.step());
    if (!row) continue;
    const Row r = q.row();
    if (to_lower(r.get_text(0)) != folded) continue;
    if (!artist) return true;
    if (r.type(1) == ValueType::Text && r.get_text(1) == *artist) return true;
  }
  return false;
}

}  // namespace tb::db::detail
