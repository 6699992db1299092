// The browse and search commands: each takes the database lock for its statement only and writes its
// reply after releasing it.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/library/art.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/browse.hpp"
#include "tb/core/db/categories.hpp"
#include "tb/core/db/health.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"

namespace tb::app {

namespace {

using db::Track;
using TrackList = Result<std::vector<Track>>;

// Runs one query under the database lock; the reply is written by `write` once the lock is released.
template <typename F, typename W>
Result<Json> with_db(AppState& st, F&& query, W&& write) {
  // The inner lambda limits how long the guard lives: `conn` is released when the lambda returns,
  // so `rows` is complete and the database is free before any JSON is built. Calling `write`
  // inside it would hold the lock for the whole serialization.
  auto rows = [&] {
    auto conn = st.db.lock();
    return query(*conn);
  }();
  // A failed query ends here with its own error, so a writer is called only with a value that is
  // present.
  if (!rows) return std::move(rows).error();
  // `rows` dies when this function returns, so what a writer hands back must not point into it.
  return write(*rows);
}
// Shorter form for queries that yield a vector of tracks. A query with another row type passes its
// own writer to the three-argument form above.
template <typename F>
Result<Json> with_db(AppState& st, F&& query) {
  // The lambda is needed because `db::to_json` also takes other types in this file, so its bare
  // name could not be deduced as a writer.
  return with_db(st, std::forward<F>(query), [](const std::vector<Track>& t) { return db::to_json(t); });
}

// `name` is captured by reference, which works because `with_db` runs the lambda to its end before
// returning. The wrappers below rely on the same thing; a query that ran later would need copies.
Result<Json> genre_tracks(AppState& st, const std::string& name) {
  return with_db(st, [&](db::Connection& c) { return db::genre_tracks_query(c, name); });
}
// The number goes to the query as sent: 1985 is not turned into 1980 here.
Result<Json> decade_tracks(AppState& st, uint32_t decade) {
  return with_db(st, [&](db::Connection& c) { return db::decade_tracks_query(c, decade); });
}
Result<Json> format_tracks(AppState& st, const std::string& format) {
  return with_db(st, [&](db::Connection& c) { return db::format_tracks_query(c, format); });
}
Result<Json> album_artist_tracks(AppState& st, const std::string& name) {
  return with_db(st, [&](db::Connection& c) { return db::album_artist_tracks_query(c, name); });
}
// Selects by numeric id, while album_artist_tracks above selects by name; the two arguments are
// not interchangeable.
Result<Json> artist_tracks(AppState& st, int64_t id) {
  return with_db(st, [&](db::Connection& c) { return db::artist_tracks_query(c, id); });
}
// Holds the full list in memory, first as tracks and then as JSON; all_tracks_paged fetches it in
// slices.
Result<Json> all_tracks(AppState& st) {
  return with_db(st, [&](db::Connection& c) { return db::all_tracks_query(c); });
}
// `descending` counts only together with `sort`. With a sort key and no flag the order is
// ascending; with the flag set but no sort key, the paged query runs and the flag is ignored.
Result<Json> all_tracks_paged(AppState& st, uint32_t offset, uint32_t limit,
                              const std::optional<std::string>& sort, const std::optional<bool>& descending) {
  // Both arms feed one conditional expression, so the two queries must keep a common result type.
  return with_db(st, [&](db::Connection& c) {
    return sort ? db::all_tracks_sorted_query(c, offset, limit, *sort, descending.value_or(false))
                : db::all_tracks_paged_query(c, offset, limit);
  });
}
// `limit` is passed on unchanged, zero included, so its meaning at the edges is set by the query.
// The same goes for the other limited lists below.
Result<Json> recently_played(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::recently_played_query(c, limit); });
}
Result<Json> recently_added(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::recently_added_query(c, limit); });
}
Result<Json> loved_tracks(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::loved_tracks_query(c, limit); });
}
Result<Json> top_rated(AppState& st, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::top_rated_query(c, limit); });
}
// Takes the same arguments as search_advanced but goes to a different query. The text is not
// trimmed or parsed at this level in either of them.
Result<Json> search_tracks(AppState& st, const std::string& query, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::search_tracks_query(c, query, limit); });
}
// Written out by hand because the result is a list of groups, each turned into JSON on its own.
// The lock is still dropped before that loop, as in `with_db`.
Result<Json> duplicates(AppState& st) {
  auto groups = [&] {
    auto conn = st.db.lock();
    return db::duplicates_query(*conn);
  }();
  if (!groups) return std::move(groups).error();
  // Starting from an explicit array makes a library without duplicates answer with an empty list.
  Json out = Json::array();
  for (const auto& g : *groups) out.push_back(db::to_json(g));
  return out;
}
Result<Json> folder_tracks(AppState& st, const std::string& path) {
  return with_db(st, [&](db::Connection& c) { return db::folder_tracks_query(c, path); });
}

// The query takes nothing but the connection, so it can be passed by name without a lambda, and so
// can its serializer. The other list commands without arguments work the same way.
Result<Json> list_genres(AppState& st) {
  return with_db(st, db::genre_list_query, db::serialize_categories);
}
Result<Json> list_decades(AppState& st) {
  return with_db(st, db::decade_list_query, db::serialize_categories);
}
Result<Json> list_formats(AppState& st) {
  return with_db(st, db::format_list_query, db::serialize_categories);
}
// Shares its serializer with list_albums, so a change to the album summary's JSON reaches both
// replies.
Result<Json> album_artist_albums(AppState& st, const std::string& name) {
  return with_db(
      st, [&](db::Connection& c) { return db::album_artist_albums_query(c, name); },
      db::serialize_album_summaries);
}
Result<Json> list_albums(AppState& st) {
  return with_db(st, db::album_list_query, db::serialize_album_summaries);
}
Result<Json> list_artists(AppState& st) {
  return with_db(st, db::artist_list_query, db::serialize_artist_summaries);
}
Result<Json> list_album_artists(AppState& st) {
  return with_db(st, db::album_artist_list_query, db::serialize_artist_summaries);
}
// Returns the issues themselves; library_issue_counts runs a separate query instead of counting
// this list.
Result<Json> library_issues(AppState& st) {
  return with_db(st, db::library_health_report, db::serialize_health_issues);
}
Result<Json> album_tracks(AppState& st, int64_t id) {
  return with_db(st, [&](db::Connection& c) { return db::album_tracks_query(c, id); });
}
Result<Json> search_advanced(AppState& st, const std::string& query, uint32_t limit) {
  return with_db(st, [&](db::Connection& c) { return db::advanced_search_query(c, query, limit); });
}
// Takes no limit, unlike search_advanced, so the number does not depend on how many rows a page
// asked for.
Result<Json> search_advanced_count(AppState& st, const std::string& query) {
  auto n = [&] {
    auto conn = st.db.lock();
    return db::advanced_search_count(*conn, query);
  }();
  if (!n) return std::move(n).error();
  // The reply is the bare number, not an object around it.
  return Json(*n);
}
Result<Json> library_issue_counts(AppState& st) {
  auto counts = [&] {
    auto conn = st.db.lock();
    return db::library_health_counts(*conn);
  }();
  if (!counts) return std::move(counts).error();
  return db::serialize_health_counts(*counts);
}
// A missing `parent` reaches the query as an empty optional, which stays distinct from an empty
// string.
Result<Json> folder_children(AppState& st, const std::optional<std::string>& parent) {
  return with_db(
      st, [&](db::Connection& c) { return db::folder_children_query(c, parent); },
      db::serialize_folder_nodes);
}
Result<Json> folder_search(AppState& st, const std::string& query) {
  return with_db(
      st, [&](db::Connection& c) { return db::folder_search_query(c, query); }, db::serialize_folder_nodes);
}

Result<Json> get_stats(AppState& st) {
  auto stats = [&] {
    auto conn = st.db.lock();
    return db::library_stats_query(*conn);
  }();
  if (!stats) return std::move(stats).error();
  return db::to_json(*stats);
}

// Has three outcomes: an error when the query fails or the track is missing, the text when there
// are lyrics, and null when the track exists without any.
Result<Json> lyrics_get(AppState& st, int64_t track_id) {
  auto track = [&] {
    auto conn = st.db.lock();
    return db::get_track(*conn, track_id);
  }();
  if (!track) return std::move(track).error();
  // The two tests differ: the one above catches a failed query, this one a query that worked but
  // found no row. The order matters, since the optional can be looked at only once the Result is
  // known to hold one.
  if (!*track) return Error("track not found");
  const auto& lyrics = (*track)->lyrics;
  // The JSON value is built before `track`, which owns the text, goes out of scope.
  return lyrics ? Json(*lyrics) : Json(nullptr);
}

}  // namespace

// The argument descriptors after the owner follow the handler's parameters in order: `State{}`
// stands for the AppState reference, `Text` for a string, `Count` for a uint32_t and `Integer` for
// an int64_t. read_art has no `State{}` because it takes only a path. The quoted names belong to
// the interface and may differ from the C++ ones, as with "albumId" and `id`.
std::span<const Command> library_commands() {
  using namespace cmd;
  // Must stay static: the returned span points into this array, which would otherwise be gone
  // after the return. It is built once, on the first call.
  static const Command k[] = {
      command<list_genres>("list_genres", Exec::Sync, Owner::library, State{}),
      command<list_decades>("list_decades", Exec::Sync, Owner::library, State{}),
      command<list_formats>("list_formats", Exec::Sync, Owner::library, State{}),
      command<album_artist_albums>("album_artist_albums", Exec::Sync, Owner::library, State{}, Text{"name"}),
      command<list_albums>("list_albums", Exec::Sync, Owner::library, State{}),
      command<list_artists>("list_artists", Exec::Sync, Owner::library, State{}),
      command<list_album_artists>("list_album_artists", Exec::Sync, Owner::library, State{}),
      command<library_issues>("library_issues", Exec::Sync, Owner::library, State{}),
      command<library_issue_counts>("library_issue_counts", Exec::Sync, Owner::library, State{}),
      command<album_tracks>("album_tracks", Exec::Sync, Owner::library, State{}, Integer{"albumId"}),
      command<search_advanced>("search_advanced", Exec::Sync, Owner::library, State{}, Text{"query"},
                               Count{"limit"}),
      command<search_advanced_count>("search_advanced_count", Exec::Sync, Owner::library, State{},
                                     Text{"query"}),
      command<folder_children>("folder_children", Exec::Sync, Owner::library, State{}, OptText{"parent"}),
      command<folder_search>("folder_search", Exec::Sync, Owner::library, State{}, Text{"query"}),
      command<genre_tracks>("genre_tracks", Exec::Sync, Owner::library, State{}, Text{"name"}),
      command<decade_tracks>("decade_tracks", Exec::Sync, Owner::library, State{}, Count{"decade"}),
      command<format_tracks>("format_tracks", Exec::Sync, Owner::library, State{}, Text{"format"}),
      command<album_artist_tracks>("album_artist_tracks", Exec::Sync, Owner::library, State{}, Text{"name"}),
      command<get_stats>("get_stats", Exec::Sync, Owner::library, State{}),
      command<artist_tracks>("artist_tracks", Exec::Sync, Owner::library, State{}, Integer{"artistId"}),
      command<all_tracks>("all_tracks", Exec::Sync, Owner::library, State{}),
      command<all_tracks_paged>("all_tracks_paged", Exec::Sync, Owner::library, State{}, Count{"offset"},
                                Count{"limit"}, OptText{"sort"}, OptFlag{"descending"}),
      command<recently_played>("recently_played", Exec::Sync, Owner::library, State{}, Count{"limit"}),
      command<recently_added>("recently_added", Exec::Sync, Owner::library, State{}, Count{"limit"}),
      command<loved_tracks>("loved_tracks", Exec::Sync, Owner::library, State{}, Count{"limit"}),
      command<top_rated>("top_rated", Exec::Sync, Owner::library, State{}, Count{"limit"}),
      command<lyrics_get>("lyrics_get", Exec::Sync, Owner::library, State{}, Integer{"trackId"}),
      command<search_tracks>("search_tracks", Exec::Sync, Owner::library, State{}, Text{"query"},
                             Count{"limit"}),
      command<duplicates>("duplicates", Exec::Sync, Owner::library, State{}),
      command<folder_tracks>("folder_tracks", Exec::Sync, Owner::library, State{}, Text{"path"}),
      command<read_art>("read_art", Exec::Sync, Owner::library, Text{"path"}),
  };
  // The span takes its length from the array, so a new entry needs no count to be updated.
  return k;
}

}  // namespace tb::app
