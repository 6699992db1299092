/*
 * Matches the scanned files with the track rows in one pass over both. read() merges the sorted
 * paths with the rows: files get the size and time of their row, and rows without a readable file
 * are set aside, indexed by size. moved_from() looks there for the former row of a moved file, and
 * take_unseen() hands out what is left. The memory holds only while the database has no changes
 * but those passed over by note_own_writes(); current() checks this and drops it otherwise, after
 * which moved_from() queries by title instead.
 */
#include "known_rows.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tb::scan::detail {

namespace {

// This number changes when another connection commits, not for this connection's own writes;
// total_changes() covers those.
Result<int64_t> data_version(db::Connection& conn) {
  TB_TRY_ASSIGN(db::Statement q, conn.prepare_cached("PRAGMA data_version"));
  TB_TRY_ASSIGN(bool row, q.step());
  if (!row) return Error("no data version");
  return q.row().get_i64(0);
}

bool file_gone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0;
}

// The columns audio_from reads, from its first on.
constexpr const char* kAudioColumns =
    "file_size, duration_ms, title, artist, album, album_artist, track_no, disc_no";

}  // namespace

KnownRows::Audio KnownRows::audio_of(const db::NewTrack& t) {
  Audio a;
  a.file_size = static_cast<int64_t>(t.file_size);
  a.duration_ms = static_cast<int64_t>(t.duration_ms);
  a.title = t.title;
  a.artist = t.artist;
  a.album = t.album;
  a.album_artist = t.album_artist;
  if (t.track_no) a.track_no = *t.track_no;
  if (t.disc_no) a.disc_no = *t.disc_no;
  return a;
}

// The order here must follow kAudioColumns. first is 0 where only those are selected and 4 where
// id, path and two flags come before them.
Result<KnownRows::Audio> KnownRows::audio_from(const db::Row& r, int first) {
  Audio a;
  TB_TRY_ASSIGN(a.file_size, r.i64(first));
  TB_TRY_ASSIGN(a.duration_ms, r.i64(first + 1));
  TB_TRY_ASSIGN(a.title, r.text(first + 2));
  TB_TRY_ASSIGN(a.artist, r.opt_text(first + 3));
  TB_TRY_ASSIGN(a.album, r.opt_text(first + 4));
  TB_TRY_ASSIGN(a.album_artist, r.opt_text(first + 5));
  TB_TRY_ASSIGN(a.track_no, r.opt_i64(first + 6));
  TB_TRY_ASSIGN(a.disc_no, r.opt_i64(first + 7));
  return a;
}

void KnownRows::read(db::Connection& conn, const std::vector<std::string>& files,
                     const std::vector<Walk::Info>& info) {
  std::vector<uint32_t> order(files.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  // Byte order, as SQLite's own for text.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return files[a] < files[b]; });
  files_.assign(files.size(), {});
  auto run = [&]() -> Status {
    // Taken before the rows, so a commit by another connection during the read shows in current().
    TB_TRY_ASSIGN(version_, data_version(conn));
    // Only columns of the index that holds every row's path, size and time, so an unchanged library is
    // read without visiting its rows; a gone row's tags are read when a new file's size matches it.
    TB_TRY_ASSIGN(db::Statement q, conn.prepare("SELECT path, id, device_id IS NOT NULL, unavailable, mtime, "
                                                "file_size FROM tracks ORDER BY path"));
    size_t w = 0;
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) return {};
      const db::Row r = q.row();
      const std::string_view path = r.get_text(0);
      while (w < order.size() && std::string_view(files[order[w]]) < path) ++w;
      bool present = false;
      // v runs ahead while w stays. With files a, c, c and rows b, c: b finds w at the first c and
      // is unseen, then c fills both of its places.
      for (size_t v = w; v < order.size() && files[order[v]] == path; ++v) {
        files_[order[v]] = {r.get_i64(5), r.get_i64(4), true};
        present |= info[order[v]].ok;
      }
      // A file that was listed but whose information could not be read leaves its row unseen. The
      // size index stores positions in unseen_, so claimed rows are marked in taken_, not erased.
      if (!present) {
        unseen_.push_back({r.get_i64(1), std::string(path), r.get_i64(2) != 0, r.get_i64(3) != 0});
        by_size_.emplace(r.get_i64(5), unseen_.size() - 1);
      }
    }
  };
  valid_ = run().ok();
  taken_.assign(unseen_.size(), 0);
  changes_ = conn.total_changes();
  if (!valid_) drop();  // the database answers each look-up instead
}

bool KnownRows::current(db::Connection& conn) {
  if (!valid_) return false;
  auto version = data_version(conn);
  if (conn.total_changes() != changes_ || !version.ok() || *version != version_) drop();
  return valid_;
}

// To be called after the caller's own writes and before the next current(), which would otherwise
// take them for foreign changes and drop everything.
void KnownRows::note_own_writes(db::Connection& conn) {
  if (valid_) changes_ = conn.total_changes();
}

void KnownRows::drop() {
  valid_ = false;
  std::vector<File>().swap(files_);
  std::vector<Row>().swap(unseen_);
  std::unordered_multimap<int64_t, size_t>().swap(by_size_);
  std::vector<char>().swap(taken_);
}

// Works once: the rows are moved out and the rest is dropped. After an earlier drop the result is
// empty.
std::vector<KnownRows::Row> KnownRows::take_unseen() {
  std::vector<Row> out;
  for (size_t i = 0; i < unseen_.size(); ++i)
    if (!taken_[i]) out.push_back(std::move(unseen_[i]));
  drop();
  return out;
}

Result<std::optional<KnownRows::Row>> KnownRows::moved_from(db::Connection& conn, const db::NewTrack& t,
                                                            const MayTake& may_take) {
  const Audio audio = audio_of(t);
  // The file test comes last because it is a system call, needed only for rows that pass the rest.
  auto fits = [&](const Row& r) {
    return !r.has_device && r.path != t.path &&
           std::find(taken_ids_.begin(), taken_ids_.end(), r.id) == taken_ids_.end() && may_take(r) &&
           file_gone(r.path);
  };
  std::vector<Row> found;
  size_t from_memory = 0;
  if (valid_) {
    auto [b, e] = by_size_.equal_range(audio.file_size);
    for (auto it = b; it != e; ++it) {
      if (taken_[it->second]) continue;
      TB_TRY_ASSIGN(db::Statement q, conn.prepare_cached(std::string("SELECT ") + kAudioColumns +
                                                         " FROM tracks WHERE id = ?1"));
      TB_TRY(q.bind(1, unseen_[it->second].id));
      TB_TRY_ASSIGN(bool row, q.step());
      // A row whose tags do not read as the scan writes them is never taken for a move.
      const bool same = row && [&] {
        auto a = audio_from(q.row(), 0);
        return a.ok() && *a == audio;
      }();
      (void)q.reset();
      if (same && fits(unseen_[it->second])) {
        found.push_back(unseen_[it->second]);
        from_memory = it->second;
      }
    }
  } else {
    // Only rows of this title can fit, which the title's index finds.
    TB_TRY_ASSIGN(db::Statement q,
                  conn.prepare_cached(std::string("SELECT id, path, device_id IS NOT NULL, unavailable, ") +
                                      kAudioColumns + " FROM tracks WHERE title = ?1"));
    TB_TRY(q.bind(1, t.title));
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) break;
      const db::Row r = q.row();
      auto a = audio_from(r, 4);
      if (!a.ok() || !(*a == audio)) continue;
      Row row{r.get_i64(0), std::string(r.get_text(1)), r.get_i64(2) != 0, r.get_i64(3) != 0};
      if (fits(row)) found.push_back(std::move(row));
    }
    (void)q.reset();
  }
  // Two rows with equal tags and size leave it open which one moved, so neither is taken.
  if (found.size() != 1) return std::optional<Row>();
  if (valid_) taken_[from_memory] = 1;
  // The ids outlast drop(), which empties taken_, so a row claimed from memory is not claimed
  // again by the title query.
  taken_ids_.push_back(found.front().id);
  return std::optional<Row>(std::move(found.front()));
}

}  // namespace tb::scan::detail
