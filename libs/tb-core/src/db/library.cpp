#include "tb/core/db/library.hpp"

#include <limits>

#include "db/collect.hpp"

namespace tb::db {

namespace {
constexpr const char* kUpsertSql =
    "INSERT INTO tracks (path, title, artist, album, album_artist, track_no, disc_no, duration_ms, "
    "sample_rate, bit_depth, channels, bitrate_kbps, format, year, genre, art_path, file_size, mtime, "
    "rg_track_gain, rg_track_peak, rg_album_gain, rg_album_peak, sort_artist, sort_album_artist, sort_album, "
    "device_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24, ?25, ?26) "
    "ON CONFLICT(path) DO UPDATE SET "
    "title=excluded.title, artist=excluded.artist, album=excluded.album, album_artist=excluded.album_artist, "
    "track_no=excluded.track_no, disc_no=excluded.disc_no, duration_ms=excluded.duration_ms, "
    "sample_rate=excluded.sample_rate, bit_depth=excluded.bit_depth, channels=excluded.channels, "
    "bitrate_kbps=excluded.bitrate_kbps, format=excluded.format, year=excluded.year, genre=excluded.genre, "
    "art_path=excluded.art_path, file_size=excluded.file_size, mtime=excluded.mtime, "
    "rg_track_gain=excluded.rg_track_gain, rg_track_peak=excluded.rg_track_peak, "
    "rg_album_gain=excluded.rg_album_gain, rg_album_peak=excluded.rg_album_peak, "
    "sort_artist=excluded.sort_artist, sort_album_artist=excluded.sort_album_artist, "
    "sort_album=excluded.sort_album, device_id=excluded.device_id, unavailable=0 "
    // The row's own id on both paths; last_insert_rowid() would be stale on the update path.
    "RETURNING id";

// Reads the first row's first column as an id, or none when there is no row.
Result<std::optional<int64_t>> first_id(Statement& st) {
  TB_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<int64_t>();
  TB_TRY_ASSIGN(int64_t id, st.row().i64(0));
  return std::optional<int64_t>(id);
}
}  // namespace

Json to_json(const LibraryStats& s) {
  Json j = Json::object();
  j["track_count"] = s.track_count;
  j["album_count"] = s.album_count;
  j["artist_count"] = s.artist_count;
  j["total_duration_ms"] = s.total_duration_ms;
  return j;
}

Result<int64_t> upsert_track(Connection& conn, const NewTrack& t) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached(kUpsertSql));
    TB_TRY(bind_new_track(st, t));
    TB_TRY_ASSIGN(std::optional<int64_t> id, first_id(st));
    TB_TRY(st.run());  // finish the statement so the write is complete before it is dropped
    if (!id) return Error("upsert returned no row");
    return *id;
  };
  return run().context("upserting track");
}

Result<int64_t> get_or_create_album(Connection& conn, std::string_view title,
                                    const std::optional<std::string>& artist) {
  auto query = [&]() -> Result<std::optional<int64_t>> {
    TB_TRY_ASSIGN(Statement st,
                  conn.prepare_cached("SELECT id FROM albums WHERE title = ?1 AND artist IS ?2"));
    TB_TRY(st.bind(1, title));
    TB_TRY(st.bind(2, artist));
    return first_id(st);
  };
  TB_TRY_ASSIGN_CTX(std::optional<int64_t> found, query(), "querying album");
  if (found) return *found;
  auto insert = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("INSERT INTO albums(title, artist) VALUES (?1, ?2)"));
    TB_TRY(st.bind(1, title));
    TB_TRY(st.bind(2, artist));
    TB_TRY(st.run());
    return conn.last_insert_rowid();
  };
  return insert().context("inserting album");
}

Result<int64_t> get_or_create_artist(Connection& conn, std::string_view name) {
  auto query = [&]() -> Result<std::optional<int64_t>> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("SELECT id FROM artists WHERE name = ?1"));
    TB_TRY(st.bind(1, name));
    return first_id(st);
  };
  TB_TRY_ASSIGN_CTX(std::optional<int64_t> found, query(), "querying artist");
  if (found) return *found;
  auto insert = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("INSERT INTO artists(name) VALUES (?1)"));
    TB_TRY(st.bind(1, name));
    TB_TRY(st.run());
    return conn.last_insert_rowid();
  };
  return insert().context("inserting artist");
}

Result<std::optional<Track>> get_track(Connection& conn, int64_t id) {
  TB_TRY_ASSIGN_CTX(Statement st, conn.prepare("SELECT * FROM tracks WHERE id = ?1"), "querying track");
  TB_TRY_CTX(st.bind(1, id), "querying track");
  return detail::one_track(st, "querying track");
}

Status set_track_loved(Connection& conn, int64_t id, bool loved) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare("UPDATE tracks SET loved = ?1 WHERE id = ?2"));
    TB_TRY(st.bind(1, loved ? 1 : 0));
    TB_TRY(st.bind(2, id));
    return st.run();
  };
  return run().context("setting loved");
}

Result<std::vector<Track>> artist_tracks_query(Connection& conn, int64_t artist_id) {
  TB_TRY_ASSIGN_CTX(Statement st,
                    conn.prepare("SELECT t.* FROM tracks t\n"
                                 "JOIN artists a ON a.id = ?1\n"
                                 "WHERE t.artist = a.name OR t.album_artist = a.name\n"
                                 "ORDER BY t.album COLLATE NOCASE, t.disc_no, t.track_no"),
                    "preparing artist tracks");
  TB_TRY_CTX(st.bind(1, artist_id), "querying artist tracks");
  return detail::collect_tracks(st, "querying artist tracks", "collecting artist tracks");
}

Result<LibraryStats> library_stats_query(Connection& conn) {
  auto run = [&]() -> Result<LibraryStats> {
    TB_TRY_ASSIGN(Statement st, conn.prepare("SELECT\n"
                                             "(SELECT COUNT(*) FROM tracks),\n"
                                             "(SELECT COUNT(*) FROM albums),\n"
                                             "(SELECT COUNT(*) FROM artists),\n"
                                             "(SELECT COALESCE(SUM(duration_ms), 0) FROM tracks)"));
    TB_TRY_ASSIGN(bool found, st.step());
    if (!found) return Error("Query returned no rows");
    Row r = st.row();
    LibraryStats s;
    TB_TRY_ASSIGN(s.track_count, r.u32(0));
    TB_TRY_ASSIGN(s.album_count, r.u32(1));
    TB_TRY_ASSIGN(s.artist_count, r.u32(2));
    TB_TRY_ASSIGN(int64_t total, r.i64(3));
    s.total_duration_ms = static_cast<uint64_t>(total);
    return s;
  };
  return run().context("querying library stats");
}

}  // namespace tb::db
