#include "tb/core/db/browse.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "db/collect.hpp"
#include "db/unicode.hpp"

namespace tb::db {

namespace {

struct Contexts {
  const char* preparing;
  const char* querying;
  const char* collecting;
};

// Prepares, binds ?1.. in order and collects every row as a Track.
template <typename... V>
Result<std::vector<Track>> track_list(Connection& c, std::string_view sql, const Contexts& ctx, const V&... values) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare(sql), ctx.preparing);
  int idx = 0;
  Status bound;
  ((bound = bound.ok() ? st.bind(++idx, values) : std::move(bound)), ...);
  TB_TRY_CTX(std::move(bound), ctx.querying);
  if (st.parameter_count() != idx) return Error("wrong number of parameters").context(ctx.querying);
  return detail::collect_tracks(st, ctx.querying, ctx.collecting);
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
                    {"preparing format tracks", "querying format tracks", "collecting format tracks"}, format);
}

Result<std::vector<Track>> album_artist_tracks_query(Connection& c, std::string_view name) {
  return track_list(c,
                    "SELECT * FROM tracks WHERE album_artist = ?1\n"
                    "                 ORDER BY album COLLATE NOCASE, disc_no, track_no, title",
                    {"preparing album artist tracks", "querying album artist tracks",
                     "collecting album artist tracks"},
                    name);
}

Result<std::vector<Track>> all_tracks_paged_query(Connection& c, uint32_t offset, uint32_t limit) {
  return track_list(c, "SELECT * FROM tracks ORDER BY title, artist LIMIT ?1 OFFSET ?2",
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
                    {"preparing recently added", "querying recently added", "collecting recently added"}, limit);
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

Result<std::vector<Track>> search_tracks_query(Connection& c, std::string_view text, uint32_t limit) {
  std::string phrase = fts_phrase(text);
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

Result<std::vector<DuplicateGroup>> duplicates_query(Connection& c) {
  TB_TRY_ASSIGN(
      std::vector<Track> rows,
      track_list(c,
                 "SELECT * FROM tracks WHERE (LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '')) IN (\n"
                 "                     SELECT LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '')\n"
                 "                     FROM tracks\n"
                 "                     GROUP BY LOWER(title), COALESCE(LOWER(artist), ''), COALESCE(LOWER(album), '')\n"
                 "                     HAVING COUNT(*) > 1\n"
                 "                 ) ORDER BY title COLLATE NOCASE, artist, path",
                 {"preparing duplicates", "querying duplicates", "collecting duplicates"}));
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
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

bool compare_tracks_by_number_title(const Track& a, const Track& b) {
  if (!a.track_no && b.track_no) return true;
  if (a.track_no && !b.track_no) return false;
  if (a.track_no && b.track_no && *a.track_no != *b.track_no) return *a.track_no < *b.track_no;
  return detail::to_lower(a.title) < detail::to_lower(b.title);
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
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) keys.emplace_back(detail::to_lower(tracks[i].title), i);
    std::vector<size_t> order(tracks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const Track& a = tracks[x];
      const Track& b = tracks[y];
      if (!a.track_no && b.track_no) return true;
      if (a.track_no && !b.track_no) return false;
      if (a.track_no && b.track_no && *a.track_no != *b.track_no) return *a.track_no < *b.track_no;
      return keys[x].first < keys[y].first;
    });
    std::vector<Track> sorted;
    sorted.reserve(tracks.size());
    for (size_t i : order) sorted.push_back(std::move(tracks[i]));
    tracks = std::move(sorted);
  }
  return tracks;
}

}  // namespace tb::db
