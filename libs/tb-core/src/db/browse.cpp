#include "tb/core/db/browse.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "db/collect.hpp"
#include "db/unicode.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/core/db/track_queries.hpp"

namespace tb::db {

namespace {

struct Contexts {
  const char* preparing;
  const char* querying;
  const char* collecting;
};

// Prepares, binds ?1.. in order and collects every row as a Track.
template <typename... V>
Result<std::vector<Track>> track_list(Connection& c, std::string_view sql, const Contexts& ctx,
                                      const V&... values) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(sql), ctx.preparing);
  int idx = 0;
  Status bound;
  ((bound = bound.ok() ? st.bind(++idx, values) : std::move(bound)), ...);
  TB_TRY_CTX(std::move(bound), ctx.querying);
  if (st.parameter_count() != idx) return Error("wrong number of parameters").context(ctx.querying);
  // Every step, the first included, belongs to reading the rows.
  return detail::collect_tracks(st, ctx.collecting, ctx.collecting);
}

// Prepares a statement without parameters and maps its rows with `collect` (which adds no context).
template <typename F>
auto summary_list(Connection& c, std::string_view sql, const Contexts& ctx, F&& collect)
    -> decltype(collect(std::declval<Statement&>())) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(sql), ctx.preparing);
  if (st.parameter_count() != 0) return Error("statement expects parameters").context(ctx.querying);
  return collect(st).context(ctx.collecting);
}

// The items in a stable order by `less(a, a's position, b, b's position)`; the positions let a
// comparison use keys computed once per item beforehand.
template <typename T, typename Less>
std::vector<T> stable_sorted_by_position(std::vector<T> items, Less less) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return less(items[x], x, items[y], y); });
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

Result<std::vector<Track>> genre_tracks_query(Connection& c, std::string_view name) {
  std::string pattern = "%" + std::string(name) + "%";
  return track_list(c,
                    "SELECT * FROM tracks WHERE genre LIKE ?1\n"
                    "                 ORDER BY album COLLATE NOCASE, disc_no, track_no",
                    {"preparing genre tracks", "querying genre tracks", "collecting genre tracks"}, pattern);
}

Result<std::vector<Track>> decade_tracks_query(Connection& c, uint32_t decade) {
  // decade + 10 as a 64-bit value: near the top of the range the window simply runs past it.
  int64_t end = int64_t(decade) + 10;
  return track_list(c,
                    "SELECT * FROM tracks WHERE year >= ?1 AND year < ?2\n"
                    "                 ORDER BY year, album COLLATE NOCASE, disc_no, track_no",
                    {"preparing decade tracks", "querying decade tracks", "collecting decade tracks"},
                    int64_t(decade), end);
}

Result<std::vector<Track>> format_tracks_query(Connection& c, std::string_view format) {
  return track_list(c,
                    "SELECT * FROM tracks WHERE format = ?1\n"
                    "                 ORDER BY album COLLATE NOCASE, disc_no, track_no",
                    {"preparing format tracks", "querying format tracks", "collecting format tracks"},
                    format);
}

Result<std::vector<Track>> album_artist_tracks_query(Connection& c, std::string_view name) {
  return track_list(
      c,
      "SELECT * FROM tracks WHERE album_artist = ?1\n"
      "                 ORDER BY album COLLATE NOCASE, disc_no, track_no, title",
      {"preparing album artist tracks", "querying album artist tracks", "collecting album artist tracks"},
      name);
}

Result<std::vector<Track>> all_tracks_paged_query(Connection& c, uint32_t offset, uint32_t limit) {
  return track_list(c, "SELECT * FROM tracks ORDER BY title, artist LIMIT ?1 OFFSET ?2",
                    {"preparing paged track list", "querying paged tracks", "collecting paged tracks"}, limit,
                    offset);
}

Result<std::vector<Track>> all_tracks_sorted_query(Connection& c, uint32_t offset, uint32_t limit,
                                                   std::string_view key, bool descending) {
  // The column comes from this fixed table, never from the caller's text.
  struct SortKey {
    std::string_view name, column;
  };
  static constexpr SortKey kKeys[] = {
      {"title", "title COLLATE NOCASE"},
      {"album", "coalesce(album, '') COLLATE NOCASE"},
      {"artist", "coalesce(artist, '') COLLATE NOCASE"},
      {"duration", "duration_ms"},
  };
  const auto* k =
      std::find_if(std::begin(kKeys), std::end(kKeys), [&](const SortKey& e) { return e.name == key; });
  if (k == std::end(kKeys)) return Error("unknown sort key: " + std::string(key));
  // The window is chosen over the ids and the sort key alone, which sorts far less than whole rows; the
  // window's own rows are then put in the same order.
  const std::string order = std::string(k->column) + (descending ? " DESC" : "") + ", id";
  const std::string sql = "SELECT t.* FROM tracks t JOIN (SELECT id AS wid, row_number() OVER (ORDER BY " +
                          order + ") AS n FROM tracks ORDER BY " + order +
                          " LIMIT ?1 OFFSET ?2) w ON t.id = w.wid ORDER BY w.n";
  return track_list(c, sql,
                    {"preparing paged track list", "querying paged tracks", "collecting paged tracks"}, limit,
                    offset);
}

Result<std::vector<Track>> recently_played_query(Connection& c, uint32_t limit) {
  return track_list(c,
                    "SELECT * FROM tracks WHERE last_played IS NOT NULL\n"
                    "                 ORDER BY last_played DESC LIMIT ?1",
                    {"preparing recently played", "querying recently played", "collecting recently played"},
                    limit);
}

Result<std::vector<Track>> recently_added_query(Connection& c, uint32_t limit) {
  return track_list(c, "SELECT * FROM tracks ORDER BY date_added DESC, id DESC LIMIT ?1",
                    {"preparing recently added", "querying recently added", "collecting recently added"},
                    limit);
}

Result<std::vector<Track>> loved_tracks_query(Connection& c, uint32_t limit) {
  return track_list(c,
                    "SELECT * FROM tracks WHERE loved = 1\n"
                    "                 ORDER BY title COLLATE NOCASE LIMIT ?1",
                    {"preparing loved tracks", "querying loved tracks", "collecting loved tracks"}, limit);
}

Result<std::vector<Track>> top_rated_query(Connection& c, uint32_t limit) {
  return track_list(c,
                    "SELECT * FROM tracks WHERE rating > 0\n"
                    "                 ORDER BY rating DESC, title COLLATE NOCASE LIMIT ?1",
                    {"preparing top rated", "querying top rated", "collecting top rated"}, limit);
}

std::string fts_phrase(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size() + 2);
  for (char ch : text) {
    doubled += ch;
    if (ch == '"') doubled += '"';
  }
  std::string out = "\"";
  out.append(detail::trim_white_space(doubled));
  out += '"';
  return out;
}

namespace {

// The search's answer from the matches in rank order, read a limit's worth at a time: a match whose
// track row is gone is passed over, as the joined statement does. Nothing on any failure (the joined
// statement then answers, with its own errors).
std::optional<std::vector<Track>> ranked_search(Connection& c, const std::string& phrase, uint32_t limit) {
  auto ranked = fts5_rank_order(c, "tracks_fts", phrase);
  if (!ranked.ok()) return std::nullopt;
  std::vector<Track> out;
  size_t next = 0;
  while (out.size() < limit && next < ranked->size()) {
    const size_t want = std::min<size_t>(limit - out.size(), ranked->size() - next);
    Json ids = Json::array();
    std::unordered_map<int64_t, size_t> place;
    for (size_t i = 0; i < want; ++i) {
      ids.push_back((*ranked)[next + i]);
      place.emplace((*ranked)[next + i], i);
    }
    next += want;
    auto rows = track_list(c, "SELECT * FROM tracks WHERE id IN (SELECT value FROM json_each(?1))",
                           {"", "", ""}, ids.dump());
    if (!rows.ok()) return std::nullopt;
    std::vector<std::optional<Track>> found(want);
    for (Track& t : *rows) {
      auto at = place.find(t.id);
      if (at == place.end()) return std::nullopt;
      found[at->second] = std::move(t);
    }
    for (auto& t : found)
      if (t) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

Result<std::vector<Track>> search_tracks_query(Connection& c, std::string_view text, uint32_t limit) {
  std::string phrase = fts_phrase(text);
  if (limit > 0)
    if (auto ranked = ranked_search(c, phrase, limit)) return std::move(*ranked);
  return track_list(c,
                    "SELECT t.* FROM tracks t\n"
                    "                 JOIN tracks_fts f ON f.rowid = t.id\n"
                    "                 WHERE tracks_fts MATCH ?1\n"
                    "                 ORDER BY rank\n"
                    "                 LIMIT ?2",
                    {"preparing search", "running search", "collecting search results"}, phrase, limit);
}

Json to_json(const DuplicateGroup& g) {
  Json j = Json::object();
  j["title"] = g.title;
  j["artist"] = g.artist ? Json(*g.artist) : Json(nullptr);
  j["tracks"] = to_json(g.tracks);
  return j;
}

namespace {

// The folded key of one track: each of title, artist and album (NULL read as empty, as COALESCE(..., '')
// does) lower-cased in ASCII letters only, as the database's LOWER, and written length first so that
// no two keys run together.
void append_folded_key(std::string_view title, std::string_view artist, std::string_view album,
                       std::string& key) {
  for (std::string_view part : {title, artist, album}) {
    const uint32_t n = uint32_t(part.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    const size_t from = key.size();
    key.append(part);
    for (size_t j = from; j < key.size(); ++j)
      if (key[j] >= 'A' && key[j] <= 'Z') key[j] = char(key[j] - 'A' + 'a');
  }
}

void append_folded_key(const Row& r, std::string& key) {
  append_folded_key(r.get_text(1), r.get_text(2), r.get_text(3), key);
}

// Equal under the database's NOCASE collation: which compares ASCII-folded bytes and stops at the
// first NUL of both, then the lengths.
bool nocase_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; };
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == 0) return y == 0;
    if (fold(x) != fold(y)) return false;
  }
  return true;
}

// The ids of the tracks whose folded key occurs more than once, by a hash of every track's key. Used
// where the walk in title order cannot vouch for its order.
Result<std::vector<int64_t>> duplicate_ids_hashed(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement keys, c.prepare("SELECT id, title, artist, album FROM tracks"),
                    "preparing duplicates");
  struct Seen {
    int64_t first_id;
    uint32_t count;
  };
  // The keys live in a few large blocks rather than one allocation each: a library has as many keys as
  // tracks, nearly all of them seen once.
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_left = 0;
  char* block_at = nullptr;
  auto keep = [&](std::string_view k) -> std::string_view {
    constexpr size_t kBlock = 1 << 20;
    if (k.size() > block_left) {
      size_t n = std::max(kBlock, k.size());
      blocks.push_back(std::make_unique<char[]>(n));
      block_at = blocks.back().get();
      block_left = n;
    }
    std::memcpy(block_at, k.data(), k.size());
    std::string_view kept(block_at, k.size());
    block_at += k.size();
    block_left -= k.size();
    return kept;
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(1 << 17);
  std::vector<int64_t> ids;
  std::string key;
  for (;;) {
    TB_TRY_ASSIGN_CTX(bool more, keys.step(), "collecting duplicates");
    if (!more) break;
    Row r = keys.row();
    const int64_t id = r.get_i64(0);
    key.clear();
    append_folded_key(r, key);
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(keep(key), Seen{id, 1});
      continue;
    }
    if (++it->second.count == 2) ids.push_back(it->second.first_id);
    ids.push_back(id);
  }
  return ids;
}

// The same ids from one walk of the tracks in title order ignoring ASCII case, which the title-ordered
// covering index gives without a sort: tracks of equal folded key then lie in one run of
// NOCASE-equal titles, so only a run's few keys are held and compared, not a map of the whole
// library. A title that is not text (ordered apart from the texts) or a track id below 1 (outside the
// index) sends the work to the hash instead.
Result<std::vector<int64_t>> duplicate_ids(Connection& c) {
  {
    TB_TRY_ASSIGN_CTX(Statement low, c.prepare("SELECT 1 FROM tracks WHERE id <= 0 LIMIT 1"),
                      "preparing duplicates");
    TB_TRY_ASSIGN_CTX(bool any, low.step(), "collecting duplicates");
    if (any) return duplicate_ids_hashed(c);
  }
  TB_TRY_ASSIGN_CTX(Statement walk,
                    c.prepare("SELECT id, title, artist, album FROM tracks WHERE id > 0\n"
                              "                 ORDER BY title COLLATE NOCASE"),
                    "preparing duplicates");
  struct Entry {
    int64_t id;
    size_t at, size;  // the folded key in `keys`
  };
  std::vector<Entry> run;
  std::vector<uint32_t> order;
  std::string keys, run_title;
  std::vector<int64_t> ids;
  // Most titles stand alone: a run's first track is only copied, and folded once a second one joins.
  int64_t first_id = 0;
  size_t run_size = 0;
  std::string first_artist, first_album;
  auto view = [&](const Entry& e) { return std::string_view(keys).substr(e.at, e.size); };
  auto close_run = [&] {
    if (run.size() > 1) {
      order.resize(run.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](uint32_t x, uint32_t y) { return view(run[x]) < view(run[y]); });
      for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && view(run[order[j]]) == view(run[order[i]])) ++j;
        if (j - i > 1)
          for (size_t k = i; k < j; ++k) ids.push_back(run[order[k]].id);
        i = j;
      }
    }
    run.clear();
    keys.clear();
    run_size = 0;
  };
  auto add = [&](int64_t id, std::string_view title, std::string_view artist, std::string_view album) {
    const size_t at = keys.size();
    append_folded_key(title, artist, album, keys);
    run.push_back(Entry{id, at, keys.size() - at});
  };
  for (;;) {
    TB_TRY_ASSIGN_CTX(bool more, walk.step(), "collecting duplicates");
    if (!more) break;
    Row r = walk.row();
    if (r.type(1) != ValueType::Text) return duplicate_ids_hashed(c);
    const std::string_view title = r.get_text(1);
    if (run_size == 0 || !nocase_equal(run_title, title)) {
      close_run();
      run_title.assign(title);
      first_artist.assign(r.get_text(2));
      first_album.assign(r.get_text(3));
      first_id = r.get_i64(0);
      run_size = 1;
      continue;
    }
    if (run_size++ == 1) add(first_id, run_title, first_artist, first_album);
    add(r.get_i64(0), title, r.get_text(2), r.get_text(3));
  }
  close_run();
  return ids;
}

// Tracks with neither artist nor album share only a title, most often one made from the file name
// ("1", "Track 01"): they are copies only when they also last as long. Such a group is cut into runs of
// durations within kSameLength of the run's shortest; a run of one is no duplicate. Each run keeps the
// statement order of its tracks.
constexpr uint64_t kSameLength = 2000;  // ms

void split_untagged_group(DuplicateGroup g, std::vector<DuplicateGroup>& out) {
  std::vector<size_t> order(g.tracks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return g.tracks[a].duration_ms < g.tracks[b].duration_ms; });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    const uint64_t from = g.tracks[order[i]].duration_ms;
    while (j < order.size() && g.tracks[order[j]].duration_ms - from <= kSameLength) ++j;
    if (j - i > 1) {
      std::vector<size_t> run(order.begin() + static_cast<std::ptrdiff_t>(i),
                              order.begin() + static_cast<std::ptrdiff_t>(j));
      std::sort(run.begin(), run.end());
      DuplicateGroup part;
      part.title = g.tracks[run.front()].title;
      part.artist = g.tracks[run.front()].artist;
      for (size_t k : run) part.tracks.push_back(g.tracks[k]);
      out.push_back(std::move(part));
    }
    i = j;
  }
}

}  // namespace

Result<std::vector<DuplicateGroup>> duplicates_query(Connection& c) {
  // Which tracks share their (title, artist, album) under the database's LOWER (ASCII letters only, a
  // missing text read as empty) is found first, giving the same rows as one grouped sub-select without
  // its sort of the whole table; the tracks found are then read in the statement order (title NOCASE,
  // artist, path).
  TB_TRY_ASSIGN(std::vector<int64_t> found, duplicate_ids(c));
  Json ids = Json::array();
  for (int64_t id : found) ids.push_back(id);
  TB_TRY_ASSIGN(
      std::vector<Track> rows,
      track_list(c,
                 "SELECT * FROM tracks WHERE id IN (SELECT value FROM json_each(?1))\n"
                 "                 ORDER BY title COLLATE NOCASE, artist, path",
                 {"preparing duplicates", "querying duplicates", "collecting duplicates"}, ids.dump()));
  // std::string compares bytes (as unsigned char), a prefix first: the key order the groups come in.
  std::map<std::tuple<std::string, std::string, std::string>, DuplicateGroup> groups;
  for (Track& t : rows) {
    auto key = std::make_tuple(detail::to_lower(t.title), detail::to_lower(t.artist.value_or("")),
                               detail::to_lower(t.album.value_or("")));
    auto [it, fresh] = groups.try_emplace(std::move(key));
    if (fresh) {
      it->second.title = t.title;
      it->second.artist = t.artist;
    }
    it->second.tracks.push_back(std::move(t));
  }
  std::vector<DuplicateGroup> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    if (std::get<1>(key).empty() && std::get<2>(key).empty())
      split_untagged_group(std::move(g), out);
    else
      out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<Track>> folder_tracks_query(Connection& c, std::string_view folder) {
  std::string_view dir = folder;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string base = std::string(dir) + "/";
  // Paths that begin with `base` byte for byte are exactly those in [base, base with its last byte
  // raised): '/' + 1 is '0'. Text compares by bytes (BINARY), and the range uses the path index.
  std::string upper = std::string(dir) + "0";
  TB_TRY_ASSIGN(std::vector<Track> tracks,
                track_list(c,
                           "SELECT * FROM tracks WHERE path >= ?1 AND path < ?2\n"
                           "                 AND instr(substr(path, length(?1) + 1), '/') = 0\n"
                           "                 ORDER BY track_no, title",
                           {"preparing folder tracks", "querying folder tracks", "collecting folder tracks"},
                           base, upper));
  if (tracks.size() >= 2) {
    // Lower-case each title once rather than in every comparison.
    std::vector<std::string> titles;
    titles.reserve(tracks.size());
    for (const auto& t : tracks) titles.push_back(detail::to_lower(t.title));
    tracks =
        stable_sorted_by_position(std::move(tracks), [&](const Track& a, size_t x, const Track& b, size_t y) {
          if (!a.track_no && b.track_no) return true;
          if (a.track_no && !b.track_no) return false;
          if (a.track_no && b.track_no && *a.track_no != *b.track_no) return *a.track_no < *b.track_no;
          return titles[x] < titles[y];
        });
  }
  return tracks;
}

namespace {

// Hashes a text by view, so that a map keyed by owned texts is searched without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A genre or album column of the row as a view: NULL as none; a value that is not text, or (the first
// time a text is met) not UTF-8, fails as reading it into a track would.
Result<std::optional<std::string_view>> text_view(const Row& r, int i) {
  switch (r.type(i)) {
    case ValueType::Null:
      return std::optional<std::string_view>();
    case ValueType::Text:
      return std::optional<std::string_view>(r.get_text(i));
    default:
      TB_TRY(r.opt_text(i));  // fails, with the type named
      return Error("not a text");
  }
}

}  // namespace

Result<std::vector<CategorySummary>> genre_list_query(Connection& c) {
  // The tally needs the genre and the album of every track and nothing else; reading whole tracks (and
  // sorting them) would cost a hundred times more on a large library. The contexts are those of the
  // whole-track list this stands in for.
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT genre, album FROM tracks"), "preparing track list");
  if (st.parameter_count() != 0) return Error("statement expects parameters").context("querying tracks");
  // A library has few genre texts and far fewer albums than tracks: each distinct genre text is split
  // into its parts once, and each distinct album text gets a number once; a track then costs two
  // lookups, and an album's parts seen so far are a short list of part numbers.
  struct Part {
    std::string name;
    uint32_t count = 0;
    uint32_t albums = 0;
  };
  std::vector<Part> parts;
  TextMap<uint32_t> part_of;                     // part name -> its number
  TextMap<std::vector<uint32_t>> genre_parts;    // genre text -> its parts in order, repeats kept
  TextMap<uint32_t> album_of;                    // album text -> its number
  std::vector<std::vector<uint32_t>> album_has;  // album number -> the parts counted for it
  for (;;) {
    TB_TRY_ASSIGN_CTX(bool more, st.step(), "collecting tracks");
    if (!more) break;
    Row r = st.row();
    TB_TRY_ASSIGN_CTX(std::optional<std::string_view> genre, text_view(r, 0), "collecting tracks");
    TB_TRY_ASSIGN_CTX(std::optional<std::string_view> album_text, text_view(r, 1), "collecting tracks");
    if (genre && genre_parts.find(*genre) == genre_parts.end()) {
      TB_TRY_CTX(r.opt_text(0), "collecting tracks");  // checked once per distinct text
    }
    std::optional<uint32_t> album;
    if (album_text) {
      auto at = album_of.find(*album_text);
      if (at == album_of.end()) {
        TB_TRY_CTX(r.opt_text(1), "collecting tracks");
        at = album_of.emplace(std::string(*album_text), uint32_t(album_has.size())).first;
        album_has.emplace_back();
      }
      album = at->second;
    }
    if (!genre) continue;
    auto g = genre_parts.find(*genre);
    if (g == genre_parts.end()) {
      std::vector<uint32_t> mine;
      std::string_view text = *genre;
      size_t start = 0;
      while (start <= text.size()) {
        size_t end = text.find_first_of(";/", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = detail::trim_white_space(text.substr(start, end - start));
        if (!part.empty()) {
          auto [p, fresh] = part_of.try_emplace(std::string(part), uint32_t(parts.size()));
          if (fresh) parts.push_back(Part{std::string(part)});
          mine.push_back(p->second);
        }
        start = end + 1;
      }
      g = genre_parts.emplace(std::string(*genre), std::move(mine)).first;
    }
    for (uint32_t p : g->second) {
      ++parts[p].count;
      if (!album) continue;
      auto& has = album_has[*album];
      if (std::find(has.begin(), has.end(), p) == has.end()) {
        has.push_back(p);
        ++parts[p].albums;
      }
    }
  }
  // The parts in byte order of their names, as the count map keeps them.
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.name < b.name; });
  std::vector<CategorySummary> rows;
  std::vector<std::string> folded;
  rows.reserve(parts.size());
  for (auto& part : parts) {
    CategorySummary row;
    row.name = std::move(part.name);
    row.track_count = part.count;
    row.album_count = part.albums;
    folded.push_back(detail::to_lower(row.name));
    rows.push_back(std::move(row));
  }
  // Full Unicode lower case, byte order; names equal once folded keep the map's byte order.
  return stable_sorted_by_position(std::move(rows),
                                   [&](const CategorySummary&, size_t a, const CategorySummary&, size_t b) {
                                     return folded[a] < folded[b];
                                   });
}

Result<std::vector<CategorySummary>> decade_list_query(Connection& c) {
  return summary_list(c,
                      "SELECT (year / 10) * 10 AS decade,\n"
                      "                        COUNT(*) AS track_count,\n"
                      "                        COUNT(DISTINCT album) AS album_count\n"
                      "                 FROM tracks WHERE year IS NOT NULL\n"
                      "                 GROUP BY decade ORDER BY decade",
                      {"preparing decades", "querying decades", "collecting decades"}, collect_decade_rows);
}

Result<std::vector<CategorySummary>> format_list_query(Connection& c) {
  return summary_list(c,
                      "SELECT format, COUNT(*) AS track_count, COUNT(DISTINCT album) AS album_count\n"
                      "                 FROM tracks GROUP BY format ORDER BY format",
                      {"preparing formats", "querying formats", "collecting formats"}, collect_format_rows);
}

Result<std::vector<AlbumSummary>> album_artist_albums_query(Connection& c, std::string_view name) {
  TB_TRY_ASSIGN_CTX(
      Statement st,
      c.prepare("SELECT a.id, a.title, a.artist, a.year,\n"
                "                        COALESCE(a.art_path, MAX(t.art_path)) AS art_path,\n"
                "                        COUNT(t.id) AS track_count,\n"
                "                        COALESCE(SUM(t.duration_ms), 0) AS duration_ms,\n"
                "                        COUNT(DISTINCT tb_main_artist(t.artist)) AS distinct_artists\n"
                "                 FROM albums a\n"
                "                 LEFT JOIN tracks t ON t.album = a.title AND " +
                album_key_sql("t") +
                " IS a.artist\n"
                "                 WHERE a.artist = ?1\n"
                "                 GROUP BY a.id\n"
                "                 ORDER BY a.year, a.title COLLATE NOCASE"),
      "preparing album artist albums");
  TB_TRY_CTX(st.bind(1, name), "querying album artist albums");
  return collect_album_rows(st).context("collecting album artist albums");
}

namespace {

bool is_sep(char ch) noexcept {
  return ch == '/';
}

std::string_view strip_trailing_seps(std::string_view s) noexcept {
  while (!s.empty() && is_sep(s.back())) s.remove_suffix(1);
  return s;
}

// The folder of a stored path: everything before its last component, separators between the two
// dropped; the root stays ("/" for "/x.mp3"); empty when the path has no folder part.
std::string_view folder_of(std::string_view p) noexcept {
  std::string_view body = strip_trailing_seps(p);
  size_t last = body.find_last_of('/');
  if (body.empty() || last == std::string_view::npos) return {};
  std::string_view folder = strip_trailing_seps(body.substr(0, last));
  if (folder.empty()) return p.substr(0, 1);  // the root
  return folder;
}

// The folder's last component, or the whole text when it has none (the root, an empty text).
std::string_view last_component(std::string_view folder) noexcept {
  std::string_view body = strip_trailing_seps(folder);
  size_t last = body.find_last_of('/');
  std::string_view name = last == std::string_view::npos ? body : body.substr(last + 1);
  return name.empty() ? folder : name;
}

}  // namespace

Result<std::vector<FolderNode>> folder_children_query(Connection& c,
                                                      const std::optional<std::string>& parent) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT path FROM tracks"), "preparing folder query");
  if (st.parameter_count() != 0) return Error("statement expects parameters").context("querying paths");
  TB_TRY_ASSIGN_CTX(std::vector<std::string> paths, collect_text_rows(st), "collecting paths");

  struct Tally {
    uint64_t count = 0;
    uint64_t deeper = 0;
  };
  std::map<std::string, Tally> children;
  for (const std::string& stored : paths) {
    std::string_view rest = stored;
    if (parent) {
      const std::string& p = *parent;
      if (rest.substr(0, p.size()) != p) continue;
      if (!p.empty() && !is_sep(p.back()) && !(rest.size() > p.size() && is_sep(rest[p.size()]))) continue;
      rest.remove_prefix(p.size());
    }
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) continue;
    size_t seps = size_t(std::count_if(rest.begin(), rest.end(), is_sep));
    if (seps == 0) continue;  // a file directly in the parent
    Tally& t = children[std::string(rest.substr(0, rest.find('/')))];
    ++t.count;
    if (seps >= 2) ++t.deeper;
  }
  std::vector<FolderNode> out;
  out.reserve(children.size());
  const std::string base = parent ? std::string(strip_trailing_seps(*parent)) + "/" : std::string();
  for (const auto& [name, t] : children) {
    FolderNode n;
    n.name = name;
    n.path = base + name;
    n.track_count = uint32_t(t.count);
    n.has_children = t.deeper > 0;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<FolderNode>> folder_search_query(Connection& c, std::string_view query) {
  std::string pattern = "%" + detail::to_lower(query) + "%";
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT path FROM tracks WHERE lower(path) LIKE ?1 LIMIT 1000"),
                    "preparing folder search");
  TB_TRY_CTX(st.bind(1, pattern), "querying folder search");
  std::map<std::string, std::pair<std::string, uint64_t>> folders;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;  // a failed step ends the rows without an error
    auto path = st.row().text(0);
    if (!path) continue;
    std::string_view folder = folder_of(*path);
    auto [it, fresh] = folders.try_emplace(std::string(folder));
    if (fresh) it->second.first = std::string(last_component(folder));
    ++it->second.second;
  }
  std::vector<FolderNode> out;
  for (const auto& [folder, entry] : folders) {
    if (out.size() == 50) break;
    FolderNode n;
    n.name = entry.first;
    n.path = folder;
    n.track_count = uint32_t(entry.second);
    n.has_children = true;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tb::db
