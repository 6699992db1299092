/*
 * Groups tracks into albums, keeps the albums table in step with that grouping, and answers the
 * list, lookup, rename and art queries built on it. A track belongs to an album by title plus a
 * key: its album artist, else its main artist without guest credits, else NULL when its folder
 * holds several main artists for that title. That rule is written out in album_key_sql,
 * folder_keys and sum_title, so a change to one must be made in the others. The SQL form calls
 * tb_main_artist, so register_album_functions has to run on a connection before such a statement
 * is prepared there. album_list_query tries an in-memory pass first and falls back to the full SQL
 * statement. The art and rename edits change an album or artist row and its tracks inside one
 * savepoint.
 */
#include "tb/core/db/albums.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "collect.hpp"
#include "row_read.hpp"
#include "tb/core/db/library.hpp"
#include "unicode.hpp"

namespace tb::db {

// Looks for the words anywhere in the lowercased text, so "Various Artists" and "Original
// Soundtrack" both count, while "VA" without the dots does not. A missing artist gives false.
bool is_compilation_artist(const std::optional<std::string>& artist) {
  if (!artist) return false;
  std::string lower = detail::to_lower(*artist);
  for (std::string_view word : {"various", "compilation", "soundtrack", "v.a."}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Cuts the text before the first guest credit that stands as its own word: "A feat. B" and "A (ft.
// B)" both give "A". A name such as "Daft Punk" stays whole because the marker must follow a space
// or a bracket after a space. Text without a credit comes back unchanged.
std::string main_artist(std::string_view artist) {
  // Folds ASCII only, so the bytes of multi-byte UTF-8 characters are never altered or taken for
  // letters.
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  auto word_at = [&](size_t i, std::string_view w) {
    if (i + w.size() > artist.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (lower(artist[i + k]) != w[k]) return false;
    return true;
  };
  // Starts at 1 because a credit needs a space before it. In "A (feat. B)" i is 2 at the bracket,
  // j is 3 at the word, and end moves from 7 past the dot to 8, where the required space stands.
  for (size_t i = 1; i < artist.size(); ++i) {
    if (artist[i - 1] != ' ') continue;
    size_t j = i;
    if (artist[j] == '(' || artist[j] == '[') ++j;
    for (std::string_view w : {"featuring", "feat", "ft"}) {
      if (!word_at(j, w)) continue;
      size_t end = j + w.size();
      if (end < artist.size() && artist[end] == '.') ++end;
      // A space must follow, which rejects longer words such as "feature" and a marker that ends
      // the text: "A ft." is returned whole.
      if (end >= artist.size() || artist[end] != ' ') continue;
      std::string_view head = artist.substr(0, i);
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      // When nothing but spaces precedes the marker there is no main artist to return, so the
      // search goes on.
      if (!head.empty()) return std::string(head);
    }
  }
  return std::string(artist);
}

// Keeps the trailing slash: "/m/x/1.flac" gives "/m/x/", and a path without a slash gives an empty
// view. The result points into the argument and must not outlive it.
std::string_view path_folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Builds the key expression for the track alias t, which is spliced into the SQL as it is and must
// not be "o", the alias of the inner query. The rtrim call strips trailing characters that occur
// in the path other than '/', so it stops at the last slash and yields the same folder as
// path_folder. One other track of the title in that folder with a different main artist, and no
// album artist, is enough to make the key NULL.
std::string album_key_sql(std::string_view t) {
  const std::string a(t);
  return "(CASE WHEN " + a + ".album_artist IS NOT NULL AND " + a + ".album_artist != '' THEN " + a +
         ".album_artist WHEN " + a + ".artist IS NULL OR " + a +
         ".artist = '' THEN NULL WHEN EXISTS (SELECT 1 "
         "FROM tracks o WHERE o.album = " +
         a +
         ".album AND (o.album_artist IS NULL OR o.album_artist = '') "
         "AND o.artist IS NOT NULL AND o.artist != '' AND tb_main_artist(o.artist) != tb_main_artist(" +
         a + ".artist) AND rtrim(o.path, replace(o.path, '/', '')) = rtrim(" + a + ".path, replace(" + a +
         ".path, '/', ''))) THEN NULL ELSE tb_main_artist(" + a + ".artist) END)";
}

namespace detail {

namespace {

// tb_main_artist(text): main_artist; any other value as it is.
void main_artist_fn(sqlite3_context* ctx, int, sqlite3_value** args) {
  // Passing NULL through matters to the album list: COUNT(DISTINCT ...) then skips tracks without
  // an artist.
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_value(ctx, args[0]);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string main =
      main_artist(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(args[0]))));
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because main is destroyed on
  // return.
  sqlite3_result_text(ctx, main.data(), static_cast<int>(main.size()), SQLITE_TRANSIENT);
}

}  // namespace

// The deterministic flag promises that equal input gives equal output, which main_artist keeps
// because it depends on nothing but its argument.
void register_album_functions(sqlite3* db) {
  sqlite3_create_function_v2(db, "tb_main_artist", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, main_artist_fn, nullptr, nullptr, nullptr);
}

}  // namespace detail

namespace {

// The album key of each track of one folder, as album_key_sql gives it, in one pass: a track's key
// depends on the other tracks of its album in its folder, and asking that per track in SQL costs the
// square of the album's size per file written, a long scan for a folder of many files of one album.
struct FolderTrack {
  std::optional<std::string> album_artist;
  std::optional<std::string> artist;
};

// Appends one key per track, in track order, and leaves what out already holds. Artists "A" and "A
// feat. B" both get "A"; "A" and "C" both get no key. A track with an album artist keeps that and
// has no say in whether the others agree.
void folder_keys(const std::vector<FolderTrack>& tracks, std::vector<std::optional<std::string>>& out) {
  std::optional<std::string> only;  // the one main artist of the tracks without an album artist
  bool several = false;
  for (const auto& t : tracks) {
    // Empty text counts as missing here, as it does in album_key_sql.
    if ((t.album_artist && !t.album_artist->empty()) || !t.artist || t.artist->empty()) continue;
    std::string m = main_artist(*t.artist);
    if (!only)
      only = std::move(m);
    else if (*only != m)
      several = true;
  }
  for (const auto& t : tracks) {
    if (t.album_artist && !t.album_artist->empty())
      out.push_back(t.album_artist);
    else if (!t.artist || t.artist->empty() || several)
      out.push_back(std::nullopt);
    else
      out.push_back(only);
  }
}

}  // namespace

// Call it after the track rows of the folder have changed. The folder must be written as
// path_folder returns it, with its trailing slash, or it matches no group and no row is created.
// Rows of the title that no track in any folder needs are then deleted, unless they carry art or a
// year.
Status sync_album_rows(Connection& c, std::string_view given_title, std::string_view folder) {
  // Both the track lookup and the album rows use the normalized title, so differently composed
  // forms of the same text meet in one album.
  const std::string title = detail::to_nfc(given_title);
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement rows,
                  c.prepare_cached("SELECT path, album_artist, artist FROM tracks WHERE album = ?1"));
    TB_TRY(rows.bind(1, title));
    std::map<std::string, std::vector<FolderTrack>> by_folder;
    for (;;) {
      TB_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      const std::string_view path = rows.row().get_text(0);
      TB_TRY_ASSIGN(auto album_artist, rows.row().opt_text(1));
      TB_TRY_ASSIGN(auto artist, rows.row().opt_text(2));
      by_folder[std::string(path_folder(path))].push_back({std::move(album_artist), std::move(artist)});
    }
    (void)rows.reset();
    // Every key of the title (for the stale rows) and those of this folder (the rows it needs).
    std::vector<std::optional<std::string>> all, here;
    // The keys of one folder form a contiguous slice of all, starting at from, so here is copied
    // from it rather than worked out again.
    for (const auto& [f, tracks] : by_folder) {
      const size_t from = all.size();
      folder_keys(tracks, all);
      if (f == folder) here.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    // An empty optional sorts before any string, so the NULL key takes part in sorting, unique and
    // the later binary search like the others. With "A" and "C" in this folder and "A" alone in
    // another, here becomes {NULL} and all becomes {NULL, "A"}.
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    for (const auto& key : here) TB_TRY(get_or_create_album(c, title, key));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Art and year are data the tracks' keys cannot rebuild, so a row holding either is left alone
    // even when no track maps to it. If no track has the title any more, all is empty and the
    // remaining rows of it are candidates.
    TB_TRY_ASSIGN(Statement stale,
                  c.prepare_cached("SELECT id, artist FROM albums WHERE title = ?1 AND art_path IS NULL "
                                   "AND year IS NULL"));
    TB_TRY(stale.bind(1, title));
    // The ids are gathered first and deleted afterwards, so the albums table is not changed while
    // the select is still stepping over it.
    std::vector<int64_t> gone;
    for (;;) {
      TB_TRY_ASSIGN(bool more, stale.step());
      if (!more) break;
      TB_TRY_ASSIGN(int64_t id, stale.row().i64(0));
      TB_TRY_ASSIGN(auto artist, stale.row().opt_text(1));
      if (!std::binary_search(all.begin(), all.end(), artist)) gone.push_back(id);
    }
    (void)stale.reset();
    TB_TRY_ASSIGN(Statement drop, c.prepare_cached("DELETE FROM albums WHERE id = ?1"));
    for (int64_t id : gone) {
      TB_TRY(drop.bind(1, id));
      TB_TRY(drop.run());
      (void)drop.reset();
    }
    return {};
  };
  return run().context("updating album rows");
}

// Does for the whole library what sync_album_rows does for one title, with the keys computed once
// into a temporary table. One difference is that titles without any track are left alone here,
// because the delete requires a track with the title.
Status fix_album_rows(Connection& c) {
  const std::string key = album_key_sql("t");
  // DISTINCT keeps the insert from adding the same title and artist twice. The artist comparisons
  // use IS, since = is never true for NULL and would make albums without an artist look missing
  // and stale.
  return c.exec("CREATE TEMP TABLE tb_album_keys AS SELECT DISTINCT t.album AS title, " + key +
                " AS artist FROM tracks t WHERE t.album IS NOT NULL;"
                "INSERT INTO albums(title, artist) SELECT k.title, k.artist FROM tb_album_keys k "
                "WHERE NOT EXISTS (SELECT 1 FROM albums a WHERE a.title = k.title AND a.artist IS k.artist);"
                "DELETE FROM albums WHERE art_path IS NULL AND year IS NULL "
                "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album = albums.title) "
                "AND NOT EXISTS (SELECT 1 FROM tb_album_keys k WHERE k.title = albums.title "
                "AND k.artist IS albums.artist);"
                "DROP TABLE tb_album_keys;");
}

// Reads by position, so the column order must stay that of album_list_sql. The compilation flag
// comes last because it needs both the artist and the distinct count: two main artists are enough
// to set it.
Result<AlbumSummary> album_from_row(const Row& r) {
  AlbumSummary a;
  TB_TRY_ASSIGN(a.id, r.i64(0));
  TB_TRY_ASSIGN(a.title, r.text(1));
  TB_TRY_ASSIGN(a.artist, r.opt_text(2));
  TB_TRY_ASSIGN(a.year, r.opt_u32(3));
  TB_TRY_ASSIGN(a.art_path, r.opt_text(4));
  TB_TRY_ASSIGN(a.track_count, r.u32(5));
  TB_TRY_ASSIGN(a.duration_ms, detail::read_u64(r, 6));
  TB_TRY_ASSIGN(a.distinct_artists, r.u32(7));
  a.is_compilation = is_compilation_artist(a.artist) || a.distinct_artists >= 2;
  return a;
}

// The statement must already be bound and must yield the eight columns that album_from_row reads.
Result<std::vector<AlbumSummary>> collect_album_rows(Statement& st) {
  return detail::collect_rows(st, album_from_row, "", "");
}

namespace {

// The list as one statement. It aggregates every track in SQL, which costs several times what stepping
// the rows does; album_list_fast gives its answers without that and hands back to it for anything it
// does not model.
// A guest's credit ("A feat. B") is no artist of its own: the distinct artists are main artists.
std::string album_list_sql() {
  // The left join keeps albums without tracks, and COUNT(t.id) gives 0 for them where COUNT(*)
  // would give 1. IS lets a NULL key join an album whose artist is NULL. Any change here must be
  // repeated in album_list_fast, which has to give the same rows in the same order.
  return "SELECT a.id, a.title, a.artist, a.year, COALESCE(a.art_path, MAX(t.art_path)) AS art_path, "
         "COUNT(t.id) AS track_count, COALESCE(SUM(t.duration_ms), 0) AS duration_ms, "
         "COUNT(DISTINCT tb_main_artist(t.artist)) AS distinct_artists "
         "FROM albums a LEFT JOIN tracks t ON t.album = a.title AND " +
         album_key_sql("t") +
         " IS a.artist GROUP BY a.id "
         "ORDER BY COALESCE(MAX(t.sort_album), a.title) COLLATE NOCASE";
}

// SQLite's NOCASE collation: ASCII letters folded, bytes compared over the shorter length (a NUL in
// the first ends the comparison there, as it does in SQLite), then the lengths.
int nocase_compare(std::string_view a, std::string_view b) {
  // Works on unsigned bytes so that UTF-8 bytes sort after ASCII whatever the signedness of char.
  // "ab" against "ABC" finds no difference in two bytes and gives -1 by length.
  auto fold = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : int{ch}; };
  const size_t n = std::min(a.size(), b.size());
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
  while (i < n && x[i] != 0 && fold(x[i]) == fold(y[i])) ++i;
  // The loop can also stop at a NUL present in both texts; the difference is then 0 and the
  // lengths decide.
  if (i < n) {
    const int r = fold(x[i]) - fold(y[i]);
    if (r != 0) return r;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// What the statement sums up over the tracks of one album: its title and the artist they are kept under.
struct TitleSums {
  uint32_t tracks = 0;
  // Signed like SQLite's integers, so overflow and a negative total can be noticed and handed to
  // the statement.
  int64_t duration_ms = 0;
  std::vector<std::string> mains;                   // distinct main artists of non-NULL artist texts
  std::optional<std::string> art_path, sort_album;  // the greatest, byte order
};

// Stands in for SQL's MAX over text. Callers skip missing values, as MAX skips NULL.
void keep_greatest(std::optional<std::string>& best, std::string_view v) {
  if (!best || v > std::string_view(*best)) best = std::string(v);
}

// One track of a title as the list reads it.
struct TitleTrack {
  std::optional<std::string> artist, album_artist, sort_album, art_path;
  int64_t duration_ms = 0;
  std::string folder;  // read only for a title whose tracks without album artist name several artists
};

// The counterpart of the SQL test "IS NOT NULL AND != ''".
bool named(const std::optional<std::string>& s) {
  return s && !s->empty();
}

using AlbumKey = std::pair<std::string, std::optional<std::string>>;

// album_key_sql over the tracks of one title, summed per key. None for a value of a kind it does
// not model.
bool sum_title(const std::string& title, std::vector<TitleTrack>& tracks, Statement& with_paths,
               std::map<AlbumKey, TitleSums>& out) {
  // mains runs parallel to tracks and stays empty for a track with an album artist or without an
  // artist. This first pass ignores folders: if the whole title has at most one main artist, no
  // folder can have several, and the paths need not be read.
  std::vector<std::string> mains(tracks.size());
  std::vector<std::string> distinct;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (named(tracks[i].album_artist) || !named(tracks[i].artist)) continue;
    mains[i] = main_artist(*tracks[i].artist);
    if (std::find(distinct.begin(), distinct.end(), mains[i]) == distinct.end()) distinct.push_back(mains[i]);
  }
  // Main artists of the tracks without album artist, per folder, when the title has more than one.
  std::map<std::string, std::vector<std::string>> per_folder;
  if (distinct.size() > 1) {
    // The tracks are read again with their paths, possibly in another order, so mains is rebuilt
    // below and not reused.
    tracks.clear();
    (void)with_paths.reset();
    if (!with_paths.bind(1, title).ok()) return false;
    for (;;) {
      auto more = with_paths.step();
      if (!more.ok()) return false;
      if (!*more) break;
      const Row r = with_paths.row();
      // SQLite columns can hold values of any type, so the kinds are checked before the typed
      // getters are used.
      for (int k : {0, 1, 2, 3, 5})
        if (r.type(k) != ValueType::Text && r.type(k) != ValueType::Null) return false;
      if (r.type(4) != ValueType::Integer) return false;
      TitleTrack t;
      auto opt = [&](int k) {
        return r.type(k) == ValueType::Text ? std::optional<std::string>(r.get_text(k)) : std::nullopt;
      };
      t.artist = opt(0);
      t.album_artist = opt(1);
      t.sort_album = opt(2);
      t.art_path = opt(3);
      t.duration_ms = r.get_i64(4);
      t.folder = std::string(path_folder(r.type(5) == ValueType::Text ? r.get_text(5) : std::string_view()));
      tracks.push_back(std::move(t));
    }
    (void)with_paths.reset();
    mains.assign(tracks.size(), {});
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (named(tracks[i].album_artist) || !named(tracks[i].artist)) continue;
      mains[i] = main_artist(*tracks[i].artist);
      auto& f = per_folder[tracks[i].folder];
      if (std::find(f.begin(), f.end(), mains[i]) == f.end()) f.push_back(mains[i]);
    }
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    const TitleTrack& t = tracks[i];
    std::optional<std::string> key;
    // With "A" and "C" in folder /x/ and "A" in /y/, both tracks of /x/ get no key while the one
    // in /y/ gets "A". An album artist wins regardless of the folder.
    if (named(t.album_artist))
      key = t.album_artist;
    else if (named(t.artist) && (distinct.size() <= 1 || per_folder[t.folder].size() <= 1))
      key = mains[i];
    TitleSums& sums = out[AlbumKey(title, std::move(key))];
    ++sums.tracks;
    // On overflow the fast path gives up, and the statement's own SUM settles the outcome.
    if (__builtin_add_overflow(sums.duration_ms, t.duration_ms, &sums.duration_ms)) return false;
    // Tracks with an album artist count here too, unlike in the pass that chose the keys. An empty
    // artist text counts as one distinct value and NULL as none, as COUNT(DISTINCT ...) does.
    if (t.artist) {
      std::string m = main_artist(*t.artist);
      if (std::find(sums.mains.begin(), sums.mains.end(), m) == sums.mains.end()) sums.mains.push_back(m);
    }
    if (t.sort_album) keep_greatest(sums.sort_album, *t.sort_album);
    if (t.art_path) keep_greatest(sums.art_path, *t.art_path);
  }
  return true;
}

// The statement's answer from the album rows and one ordered pass over the tracks' album index (the
// paths of a title are read only when its tracks without album artist name several artists). None
// when a value is not of the kind it models (a non-text title or artist, a non-integer duration, a sum
// out of range, a row the record refuses) or a step fails: the statement then gives the answer or the
// error.
std::optional<std::vector<AlbumSummary>> album_list_fast(Connection& c) {
  auto albums = c.prepare("SELECT id, title, artist, year, art_path FROM albums ORDER BY id");
  // Ordering by album makes the tracks of a title adjacent, so one title at a time is held in
  // memory.
  auto tracks = c.prepare(
      "SELECT album, artist, sort_album, duration_ms, art_path, album_artist FROM tracks "
      "WHERE album IS NOT NULL ORDER BY album, artist");
  auto with_paths = c.prepare(
      "SELECT artist, album_artist, sort_album, art_path, duration_ms, path FROM tracks WHERE album = ?1");
  if (!albums.ok() || !tracks.ok() || !with_paths.ok()) return std::nullopt;
  // The album statement is stepped first and stays open, so both read the same state of the library.
  auto first = albums->step();
  if (!first.ok()) return std::nullopt;

  std::map<AlbumKey, TitleSums> by_key;
  std::string title;
  std::vector<TitleTrack> group;
  bool any = false;
  for (;;) {
    auto more = tracks->step();
    if (!more.ok()) return std::nullopt;
    const bool end = !*more;
    if (!end) {
      const Row r = tracks->row();
      auto text_or_null = [&](int k) { return r.type(k) == ValueType::Text || r.type(k) == ValueType::Null; };
      if (r.type(0) != ValueType::Text || r.type(3) != ValueType::Integer || !text_or_null(1) ||
          !text_or_null(2) || !text_or_null(4) || !text_or_null(5))
        return std::nullopt;
      if (any && r.get_text(0) == title) {
        // the same title goes on
      } else {
        // A new title closes the previous group, which must be summed before title and group are
        // overwritten.
        if (any && !sum_title(title, group, *with_paths, by_key)) return std::nullopt;
        title = r.get_text(0);
        group.clear();
        any = true;
      }
      auto opt = [&](int k) {
        return r.type(k) == ValueType::Text ? std::optional<std::string>(r.get_text(k)) : std::nullopt;
      };
      group.push_back({opt(1), opt(5), opt(2), opt(4), r.get_i64(3), {}});
    } else {
      // The last title has no successor to close it, so it is summed at the end of the rows.
      if (any && !sum_title(title, group, *with_paths, by_key)) return std::nullopt;
      break;
    }
  }

  std::vector<AlbumSummary> out;
  std::vector<std::string> keys;  // the order key of out[i]
  // The first album row was already stepped to before the track pass, so the body reads the
  // current row and steps at its end.
  for (bool more = *first; more;) {
    const Row r = albums->row();
    AlbumSummary a;
    auto id = r.i64(0);
    auto t = r.text(1);
    auto artist = r.opt_text(2);
    auto year = r.opt_u32(3);
    auto art = r.opt_text(4);
    if (!id.ok() || !t.ok() || !artist.ok() || !year.ok() || !art.ok()) return std::nullopt;
    a.id = *id;
    a.title = std::move(*t);
    a.artist = std::move(*artist);
    a.year = *year;
    a.art_path = std::move(*art);
    std::string key = a.title;
    // An empty artist finds the empty key, matching the IS comparison in SQL. An album without
    // tracks finds nothing and is ordered by its own title.
    if (auto it = by_key.find(AlbumKey(a.title, a.artist)); it != by_key.end()) {
      const TitleSums& s = it->second;
      // A negative total cannot be held in the unsigned duration, so the statement decides what
      // becomes of it.
      if (s.duration_ms < 0) return std::nullopt;
      if (!a.art_path) a.art_path = s.art_path;
      a.track_count = s.tracks;
      a.duration_ms = static_cast<uint64_t>(s.duration_ms);
      a.distinct_artists = static_cast<uint32_t>(s.mains.size());
      if (s.sort_album) key = *s.sort_album;
    }
    a.is_compilation = is_compilation_artist(a.artist) || a.distinct_artists >= 2;
    out.push_back(std::move(a));
    keys.push_back(std::move(key));
    auto next = albums->step();
    if (!next.ok()) return std::nullopt;
    more = *next;
  }
  // SQLite's sort keeps rows of equal keys in the order they came, which is the album id's.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes because keys and out are parallel and must not drift apart. Keys "b", "A", "a"
  // for ids 1, 2, 3 give the order 2, 3, 1: the two equal keys stay in id order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return nocase_compare(keys[x], keys[y]) < 0; });
  std::vector<AlbumSummary> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

// Unlike the fast path, which drops the reason when it gives up, this reports errors with their
// context.
Result<std::vector<AlbumSummary>> album_list_statement(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(album_list_sql()), "preparing album list");
  return detail::collect_rows(st, album_from_row, "querying albums", "collecting albums");
}

// An empty optional means "ask the statement", whereas an empty list is a valid answer and is
// returned at once.
Result<std::vector<AlbumSummary>> album_list_query(Connection& c) {
  if (auto fast = album_list_fast(c)) return std::move(*fast);
  return album_list_statement(c);
}

// The album is found by id, and its tracks by title and key, since tracks are not matched by album
// id. An unknown id joins nothing and gives an empty list.
Result<std::vector<Track>> album_tracks_query(Connection& c, int64_t album_id) {
  // Cached: playing an album runs it on the way to the first sound.
  TB_TRY_ASSIGN_CTX(
      Statement st,
      c.prepare_cached("SELECT t.* FROM tracks t JOIN albums a ON a.id = ?1 WHERE t.album = a.title AND " +
                       album_key_sql("t") + " IS a.artist ORDER BY t.disc_no, t.track_no, t.title"),
      "preparing album tracks");
  TB_TRY_CTX(st.bind(1, album_id), "querying album tracks");
  return detail::collect_tracks(st, "querying album tracks", "collecting album tracks");
}

Result<std::vector<Track>> album_own_tracks_query(Connection& c, int64_t album_id) {
  return album_tracks_query(c, album_id);
}

namespace {

Result<ArtistSummary> artist_from_row(const Row& r) {
  ArtistSummary a;
  TB_TRY_ASSIGN(a.id, r.i64(0));
  TB_TRY_ASSIGN(a.name, r.text(1));
  TB_TRY_ASSIGN(a.track_count, r.u32(2));
  TB_TRY_ASSIGN(a.album_count, r.u32(3));
  return a;
}

// (name, album_count, track_count): album count before track count; no id.
Result<ArtistSummary> album_artist_from_row(const Row& r) {
  ArtistSummary a;
  TB_TRY_ASSIGN(a.name, r.text(0));
  TB_TRY_ASSIGN(a.album_count, r.u32(1));
  TB_TRY_ASSIGN(a.track_count, r.u32(2));
  return a;
}

}  // namespace

// Joins on the full artist text, so "A feat. B" is counted under its own name and not under "A".
// Albums are counted by title, so two albums sharing a title count once. Artists without tracks
// stay in the list with zero counts.
Result<std::vector<ArtistSummary>> artist_list_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(
      Statement st,
      c.prepare("SELECT a.id, a.name, COUNT(t.id) AS track_count, COUNT(DISTINCT t.album) AS album_count "
                "FROM artists a LEFT JOIN tracks t ON t.artist = a.name GROUP BY a.id "
                "ORDER BY COALESCE(MAX(t.sort_artist), a.name) COLLATE NOCASE"),
      "preparing artist list");
  return detail::collect_rows(st, artist_from_row, "querying artists", "collecting artists");
}

// Grouped straight from the tracks, so tracks without an album artist do not appear and there is
// no artists row to take an id from.
Result<std::vector<ArtistSummary>> album_artist_list_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(
      Statement st,
      c.prepare("SELECT album_artist AS name, COUNT(DISTINCT album) AS album_count, COUNT(*) AS track_count "
                "FROM tracks WHERE album_artist IS NOT NULL AND album_artist != '' GROUP BY album_artist "
                "ORDER BY COALESCE(MAX(sort_album_artist), album_artist) COLLATE NOCASE"),
      "preparing album artist list");
  return detail::collect_rows(st, album_artist_from_row, "querying album artists",
                              "collecting album artists");
}

// Several albums may share a title. "artist IS NOT NULL" is 1 or 0, so sorting it descending
// prefers a row with an artist. The title is compared as given, without the normalization that the
// writing functions apply.
Result<std::optional<int64_t>> album_id_by_title(Connection& c, std::string_view title) {
  auto run = [&]() -> Result<std::optional<int64_t>> {
    TB_TRY_ASSIGN(
        Statement st,
        c.prepare_cached("SELECT id FROM albums WHERE title = ?1 ORDER BY artist IS NOT NULL DESC LIMIT 1"));
    TB_TRY(st.bind(1, title));
    TB_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<int64_t>();
    TB_TRY_ASSIGN(int64_t id, st.row().i64(0));
    return std::optional<int64_t>(id);
  };
  return run().context("querying album by title");
}

namespace {

// Runs one UPDATE with text/integer binds and answers the rows it changed.
template <typename... A>
Result<int64_t> update(Connection& c, std::string_view sql, const A&... args) {
  TB_TRY_ASSIGN(Statement st, c.prepare(sql));
  TB_TRY(detail::bind_all(st, args...));
  TB_TRY(st.run());
  // Must be read straight after the run, because the next statement that changes rows on the
  // connection replaces the count.
  return c.changes();
}

}  // namespace

// Sets the art on the album row and on its tracks, and answers the number of tracks changed, not
// counting the album row. An unknown id is an error. The savepoint is released only after both
// updates have succeeded.
Result<int64_t> set_album_art(Connection& c, int64_t album_id, std::string_view art_path) {
  TB_TRY_ASSIGN_CTX(Savepoint sp, Savepoint::begin(c, "tb_album_art"), "updating album art");
  std::string title;
  std::optional<std::string> artist;
  {
    auto load = [&]() -> Result<bool> {
      TB_TRY_ASSIGN(Statement st, c.prepare("SELECT title, artist FROM albums WHERE id = ?1"));
      TB_TRY(st.bind(1, album_id));
      TB_TRY_ASSIGN(bool row, st.step());
      if (!row) return false;
      TB_TRY_ASSIGN(title, st.row().text(0));
      TB_TRY_ASSIGN(artist, st.row().opt_text(1));
      return true;
    };
    TB_TRY_ASSIGN_CTX(bool found, load(), "querying album");
    if (!found) return Error("album " + std::to_string(album_id) + " not found");
  }
  // The key does not depend on art_path, so this update cannot move a track to another album.
  TB_TRY_ASSIGN_CTX(
      int64_t changed,
      update(c,
             "UPDATE tracks AS t SET art_path = ?1 WHERE t.album = ?2 AND " + album_key_sql("t") + " IS ?3",
             art_path, title, artist),
      "updating album art");
  // Art on the album row also protects it from the removal of stale rows in sync_album_rows and
  // fix_album_rows.
  TB_TRY_CTX(update(c, "UPDATE albums SET art_path = ?1 WHERE id = ?2", art_path, album_id),
             "updating album row art");
  TB_TRY_CTX(sp.release(), "updating album row art");
  return changed;
}

// Answers the number of tracks renamed. The old title and artist are read before anything is
// written, because they are the only link from the album row to its tracks.
Result<int64_t> rename_album_rows(Connection& c, int64_t album_id, std::string_view given_title) {
  const std::string new_title = detail::to_nfc(given_title);
  TB_TRY_ASSIGN_CTX(Savepoint sp, Savepoint::begin(c, "tb_rename_album"), "renaming album");
  std::string old_title;
  std::optional<std::string> old_artist;
  {
    auto load = [&]() -> Status {
      TB_TRY_ASSIGN(Statement st, c.prepare("SELECT title, artist FROM albums WHERE id = ?1"));
      TB_TRY(st.bind(1, album_id));
      TB_TRY_ASSIGN(bool row, st.step());
      if (!row) return Error("Query returned no rows");
      TB_TRY_ASSIGN(old_title, st.row().text(0));
      TB_TRY_ASSIGN(old_artist, st.row().opt_text(1));
      return {};
    };
    TB_TRY_CTX(load(), "loading album");
  }
  TB_TRY_CTX(update(c, "UPDATE albums SET title = ?1 WHERE id = ?2", new_title, album_id), "renaming album");
  // sort_album is set as well, since the album list orders by it before the title and would
  // otherwise keep the album at its old place.
  TB_TRY_ASSIGN_CTX(int64_t changed,
                    update(c,
                           "UPDATE tracks AS t SET album = ?1, sort_album = ?1 WHERE t.album = ?2 AND " +
                               album_key_sql("t") + " IS ?3",
                           new_title, old_title, old_artist),
                    "renaming album tracks");
  TB_TRY_CTX(sp.release(), "renaming album tracks");
  return changed;
}

// Changes the artist row and the tracks whose artist text equals the old name exactly; a track
// credited "Old feat. B" keeps its text. The old name has to be read first, as it is what finds
// the tracks.
Result<int64_t> rename_artist_rows(Connection& c, int64_t artist_id, std::string_view given_name) {
  const std::string new_name = detail::to_nfc(given_name);
  TB_TRY_ASSIGN_CTX(Savepoint sp, Savepoint::begin(c, "tb_rename_artist"), "renaming artist");
  std::string old_name;
  {
    auto load = [&]() -> Status {
      TB_TRY_ASSIGN(Statement st, c.prepare("SELECT name FROM artists WHERE id = ?1"));
      TB_TRY(st.bind(1, artist_id));
      TB_TRY_ASSIGN(bool row, st.step());
      if (!row) return Error("Query returned no rows");
      TB_TRY_ASSIGN(old_name, st.row().text(0));
      return {};
    };
    TB_TRY_CTX(load(), "loading artist");
  }
  TB_TRY_CTX(update(c, "UPDATE artists SET name = ?1 WHERE id = ?2", new_name, artist_id), "renaming artist");
  // sort_artist follows the new name because artist_list_query prefers it for ordering.
  TB_TRY_ASSIGN_CTX(
      int64_t changed,
      update(c, "UPDATE tracks SET artist = ?1, sort_artist = ?1 WHERE artist = ?2", new_name, old_name),
      "renaming artist tracks");
  TB_TRY_CTX(sp.release(), "renaming artist tracks");
  return changed;
}

Json to_json(const AlbumSummary& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["title"] = a.title;
  j["artist"] = json::opt(a.artist);
  j["year"] = json::opt(a.year);
  j["art_path"] = json::opt(a.art_path);
  j["track_count"] = a.track_count;
  j["duration_ms"] = a.duration_ms;
  j["is_compilation"] = a.is_compilation;
  j["distinct_artists"] = a.distinct_artists;
  return j;
}

Json to_json(const ArtistSummary& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["track_count"] = a.track_count;
  j["album_count"] = a.album_count;
  return j;
}

Json serialize_album_summaries(const std::vector<AlbumSummary>& list) {
  return json::array_of(list);
}

Json serialize_artist_summaries(const std::vector<ArtistSummary>& list) {
  return json::array_of(list);
}

// An unknown id and an album without an artist both give an empty optional, so a caller cannot
// tell them apart from this result.
Result<std::optional<std::string>> album_artist_by_id(Connection& c, int64_t album_id) {
  auto run = [&]() -> Result<std::optional<std::string>> {
    TB_TRY_ASSIGN(Statement st, c.prepare("SELECT artist FROM albums WHERE id = ?1"));
    TB_TRY(st.bind(1, album_id));
    TB_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::string>();
    return st.row().opt_text(0);
  };
  return run().context("loading album");
}

// An empty optional means that no artist has this id; it is not reported as an error, whereas
// rename_artist_rows does fail on an unknown id.
Result<std::optional<std::string>> artist_name_by_id(Connection& c, int64_t artist_id) {
  auto run = [&]() -> Result<std::optional<std::string>> {
    TB_TRY_ASSIGN(Statement st, c.prepare("SELECT name FROM artists WHERE id = ?1"));
    TB_TRY(st.bind(1, artist_id));
    TB_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::string>();
    TB_TRY_ASSIGN(std::string name, st.row().text(0));
    return std::optional<std::string>(std::move(name));
  };
  return run().context("loading artist");
}

}  // namespace tb::db
