/*
 * Writes and reads the library's tracks, albums and artists through one Connection. Names are
 * brought into Unicode normal form NFC before they are stored or looked up, since SQLite compares
 * text by its bytes and two forms of one name would otherwise become two rows. The upserts bind a
 * NewTrack to statement texts built once from its column list, while fix_name_forms brings rows
 * stored earlier into the same form. Many functions wrap their steps in a local lambda so that a
 * failure at whichever step gets the same context. No function here opens a transaction, so
 * grouping several calls is up to the caller.
 */
#include "tb/core/db/library.hpp"

#include "unicode.hpp"

#include <limits>

#include "db/collect.hpp"

namespace tb::db {

namespace {
// Inserts a NewTrack, or on a known path updates every column it carries and marks the row available
// again. Built once from NewTrack's columns.
// The statement for `rows` rows, ?1 to ?26 for the first, ?27 to ?52 for the second and so on; with
// `returning` it answers the row's id (one row only).
std::string build_upsert_sql(size_t rows, bool returning) {
  const auto& cols = new_track_columns();
  std::string names, values, updates;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string sep = i ? ", " : "";
    names += sep + cols[i];
    // The path is the conflict key and equal on both sides, so it needs no update. Each part ends
    // in a comma because unavailable=0 always follows. Columns outside the list keep their stored
    // value on a conflict.
    if (cols[i] != "path") updates += cols[i] + "=excluded." + cols[i] + ", ";
  }
  for (size_t r = 0; r < rows; ++r) {
    values += r ? ", (" : "(";
    // Parameters are numbered on across the rows: with 26 columns, the third column of the second
    // row is 1 * 26 + 2 + 1 = ?29. bind_new_track is given matching offsets in upsert_tracks.
    for (size_t i = 0; i < cols.size(); ++i)
      values += (i ? ", ?" : "?") + std::to_string(r * cols.size() + i + 1);
    values += ")";
  }
  return "INSERT INTO tracks (" + names + ") VALUES " + values + " ON CONFLICT(path) DO UPDATE SET " +
         updates + "unavailable=0" +
         // The row's own id on both paths; last_insert_rowid() would be stale on the update path.
         (returning ? " RETURNING id" : "");
}

const std::string& upsert_sql() {
  static const std::string sql = build_upsert_sql(1, true);
  return sql;
}

// The texts for 2 to kMaxUpsertRows rows, built once.
const std::string& upsert_many_sql(size_t rows) {
  // Indexed directly by row count, hence one entry more than the maximum; entries 0 and 1 stay
  // empty. The index is not checked here, so callers must pass 2 to kMaxUpsertRows.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(kMaxUpsertRows + 1);
    for (size_t n = 2; n <= kMaxUpsertRows; ++n) out[n] = build_upsert_sql(n, false);
    return out;
  }();
  return texts[rows];
}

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

namespace {

// Calls f on the title and on each optional name that is set. normalize_names and names_normal
// share this list, so a name column added here is both checked and converted.
template <typename F>
void for_each_name(NewTrack& t, F&& f) {
  f(t.title);
  for (auto* v :
       {&t.artist, &t.album, &t.album_artist, &t.genre, &t.sort_artist, &t.sort_album_artist, &t.sort_album})
    if (*v) f(**v);
}

bool names_normal(const NewTrack& t) {
  bool normal = true;
  // The cast only lets the const track through the shared helper; the lambda takes each name as
  // const and changes nothing.
  for_each_name(const_cast<NewTrack&>(t),
                [&](const std::string& s) { normal = normal && detail::is_nfc(s); });
  return normal;
}

}  // namespace

void normalize_names(NewTrack& t) {
  for_each_name(t, [](std::string& s) {
    if (!detail::is_nfc(s)) s = detail::to_nfc(s);
  });
}

std::string nfc_name(std::string_view name) {
  return detail::to_nfc(name);
}

// Brings names stored in another form into NFC, in three passes over tracks, artists and albums.
// Each pass collects the affected rows before it writes, so the query is not walking a table while
// its rows change. A failure returns at once and leaves the earlier updates to the caller's
// transaction, if there is one. A second run finds nothing left to do.
Status fix_name_forms(Connection& conn) {
  auto opt = [](const Row& r, int k) {
    return r.type(k) == ValueType::Text ? std::optional<std::string>(r.get_text(k)) : std::nullopt;
  };
  // Tracks: only rows with a name outside the form are rewritten.
  static constexpr const char* kNames[] = {
      "title", "artist", "album", "album_artist", "genre", "sort_artist", "sort_album_artist", "sort_album"};
  {
    TB_TRY_ASSIGN(Statement q,
                  conn.prepare("SELECT id, title, artist, album, album_artist, genre, sort_artist, "
                               "sort_album_artist, sort_album FROM tracks"));
    std::vector<std::pair<int64_t, std::vector<std::optional<std::string>>>> fixes;
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) break;
      const Row r = q.row();
      std::vector<std::optional<std::string>> names;
      bool off = false;
      // Column 0 is the id, so column k lands in names[k - 1], the same index as its entry in
      // kNames: artist is column 2 and index 1 in both.
      for (int k = 1; k <= 8; ++k) {
        names.push_back(opt(r, k));
        off = off || (names.back() && !detail::is_nfc(*names.back()));
      }
      if (off) fixes.emplace_back(r.get_i64(0), std::move(names));
    }
    for (auto& [id, names] : fixes) {
      for (size_t k = 0; k < names.size(); ++k) {
        if (!names[k] || detail::is_nfc(*names[k])) continue;
        // A column name cannot be a bound parameter, so it is put into the text; it comes only
        // from the fixed list above.
        TB_TRY_ASSIGN(Statement u,
                      conn.prepare(std::string("UPDATE tracks SET ") + kNames[k] + " = ?1 WHERE id = ?2"));
        TB_TRY(u.bind(1, detail::to_nfc(*names[k])));
        TB_TRY(u.bind(2, id));
        TB_TRY(u.run());
      }
    }
  }
  // Artist rows: renamed, or dropped where the name in form is there already.
  {
    TB_TRY_ASSIGN(Statement q, conn.prepare("SELECT id, name FROM artists"));
    std::vector<std::pair<int64_t, std::string>> off;
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) break;
      if (auto n = opt(q.row(), 1); n && !detail::is_nfc(*n)) off.emplace_back(q.row().get_i64(0), *n);
    }
    for (const auto& [id, name] : off) {
      // OR IGNORE skips the update when the new name breaks a uniqueness rule. No row is then
      // changed, which the check of changes() below takes as the sign that this row is a
      // duplicate.
      TB_TRY_ASSIGN(Statement u, conn.prepare("UPDATE OR IGNORE artists SET name = ?1 WHERE id = ?2"));
      TB_TRY(u.bind(1, detail::to_nfc(name)));
      TB_TRY(u.bind(2, id));
      TB_TRY(u.run());
      if (conn.changes() == 0) {
        TB_TRY_ASSIGN(Statement d, conn.prepare("DELETE FROM artists WHERE id = ?1"));
        TB_TRY(d.bind(1, id));
        TB_TRY(d.run());
      }
    }
  }
  // Album rows: the same, on title and artist.
  {
    TB_TRY_ASSIGN(Statement q, conn.prepare("SELECT id, title, artist, art_path, year FROM albums"));
    struct Off {
      int64_t id;
      std::string title;
      std::optional<std::string> artist, art_path;
      std::optional<int64_t> year;
    };
    std::vector<Off> off;
    for (;;) {
      TB_TRY_ASSIGN(bool more, q.step());
      if (!more) break;
      const Row r = q.row();
      auto title = opt(r, 1);
      auto artist = opt(r, 2);
      // A row whose title is not text is left as it is.
      if (!title) continue;
      if (detail::is_nfc(*title) && (!artist || detail::is_nfc(*artist))) continue;
      off.push_back({r.get_i64(0), *title, artist, opt(r, 3),
                     r.type(4) == ValueType::Integer ? std::optional<int64_t>(r.get_i64(4)) : std::nullopt});
    }
    for (const auto& o : off) {
      const std::string title = detail::to_nfc(o.title);
      const std::optional<std::string> artist =
          o.artist ? std::optional<std::string>(detail::to_nfc(*o.artist)) : std::nullopt;
      // IS also matches NULL with NULL, where = would not, so albums without an artist are
      // compared too. The search runs after the earlier rows were written: if two rows come to the
      // same normal form, the first is renamed and the second finds it and is merged into it.
      TB_TRY_ASSIGN(Statement same,
                    conn.prepare("SELECT id FROM albums WHERE title = ?1 AND artist IS ?2 AND id != ?3"));
      TB_TRY(same.bind(1, title));
      TB_TRY(same.bind(2, artist));
      TB_TRY(same.bind(3, o.id));
      TB_TRY_ASSIGN(std::optional<int64_t> other, first_id(same));
      if (other) {
        // The surviving row keeps its own artwork and year and takes this row's only where it has
        // none; after that the duplicate can go.
        TB_TRY_ASSIGN(
            Statement keep,
            conn.prepare("UPDATE albums SET art_path = COALESCE(art_path, ?1), year = COALESCE(year, ?2) "
                         "WHERE id = ?3"));
        TB_TRY(keep.bind(1, o.art_path));
        TB_TRY(keep.bind(2, o.year));
        TB_TRY(keep.bind(3, *other));
        TB_TRY(keep.run());
        TB_TRY_ASSIGN(Statement d, conn.prepare("DELETE FROM albums WHERE id = ?1"));
        TB_TRY(d.bind(1, o.id));
        TB_TRY(d.run());
      } else {
        TB_TRY_ASSIGN(Statement u, conn.prepare("UPDATE albums SET title = ?1, artist = ?2 WHERE id = ?3"));
        TB_TRY(u.bind(1, title));
        TB_TRY(u.bind(2, artist));
        TB_TRY(u.bind(3, o.id));
        TB_TRY(u.run());
      }
    }
  }
  return {};
}

Result<int64_t> upsert_track(Connection& conn, const NewTrack& given) {
  // A caller that built the row itself may hand over names in another normal form.
  std::optional<NewTrack> normal;
  // The copy is made only when a name needs converting; otherwise the caller's row is bound
  // directly.
  if (!names_normal(given)) {
    normal = given;
    normalize_names(*normal);
  }
  const NewTrack& t = normal ? *normal : given;
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached(upsert_sql()));
    TB_TRY(bind_new_track(st, t));
    TB_TRY_ASSIGN(std::optional<int64_t> id, first_id(st));
    TB_TRY(st.run());  // finish the statement so the write is complete before it is dropped
    if (!id) return Error("upsert returned no row");
    return *id;
  };
  return run().context("upserting track");
}

// Writes up to kMaxUpsertRows tracks with one statement and returns no ids. An empty span succeeds
// without touching the database, and a single row goes through upsert_track because the texts for
// many rows start at two.
Status upsert_tracks(Connection& conn, std::span<const NewTrack* const> rows) {
  if (rows.empty()) return {};
  if (rows.size() == 1) {
    TB_TRY(upsert_track(conn, *rows[0]));
    return {};
  }
  auto run = [&]() -> Status {
    // Has to come before upsert_many_sql, which uses the count as an index.
    if (rows.size() > kMaxUpsertRows) return Error("too many rows for one statement");
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached(upsert_many_sql(rows.size())));
    const int per_row = static_cast<int>(new_track_columns().size());
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!names_normal(*rows[r])) {
        NewTrack normal = *rows[r];
        normalize_names(normal);
        // The first parameter of row r is r * per_row + 1, so with 26 columns the second row
        // starts at ?27. The normalized copy is needed only until its values are bound and the
        // statement has moved on to the next row.
        TB_TRY(bind_new_track(st, normal, static_cast<int>(r) * per_row + 1));
      } else {
        TB_TRY(bind_new_track(st, *rows[r], static_cast<int>(r) * per_row + 1));
      }
    }
    TB_TRY(st.run());
    // A trigger may skip a row without failing the statement; upsert_track reports that as no row.
    if (conn.changes() != static_cast<int64_t>(rows.size())) return Error("upsert returned no row");
    return {};
  };
  return run().context("upserting track");
}

// Looks the album up by title and artist in normal form and inserts it only when there is none. An
// existing row is returned unchanged. Without an artist it matches only an album whose artist is
// NULL, not one of the same title by a named artist.
Result<int64_t> get_or_create_album(Connection& conn, std::string_view given_title,
                                    const std::optional<std::string>& given_artist) {
  const std::string title = detail::to_nfc(given_title);
  const std::optional<std::string> artist =
      given_artist ? std::optional<std::string>(detail::to_nfc(*given_artist)) : std::nullopt;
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
    // Reliable here because a plain INSERT that succeeded has just added the row; the upsert above
    // needs RETURNING since it may update instead.
    return conn.last_insert_rowid();
  };
  return insert().context("inserting album");
}

// Works like get_or_create_album with the name alone as the key. The comparison is by bytes, so
// names that differ only in case get separate rows.
Result<int64_t> get_or_create_artist(Connection& conn, std::string_view given_name) {
  const std::string name = detail::to_nfc(given_name);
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

// An id that is not in the table changes no row and still counts as success.
Status set_track_loved(Connection& conn, int64_t id, bool loved) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare_cached("UPDATE tracks SET loved = ?1 WHERE id = ?2"));
    TB_TRY(st.bind(1, loved ? 1 : 0));
    TB_TRY(st.bind(2, id));
    return st.run();
  };
  return run().context("setting loved");
}

// Tracks are tied to the artist by name, not by id, so the match depends on both being stored in
// the same form. A track that names the artist in both columns appears once, as the two conditions
// are joined with OR. An unknown artist id leaves the join empty and gives no rows.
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
    // Albums and artists are counted from their own tables, not from the names in tracks. SUM over
    // an empty table is NULL, which COALESCE turns into 0.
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

// The count is raised inside the statement, so no earlier read of it can be out of date. The time
// is stored in whole seconds since 1970. An unknown id changes nothing and is no error.
Status record_play(Connection& conn, int64_t id) {
  TB_TRY_ASSIGN(Statement st,
                conn.prepare("UPDATE tracks SET play_count = play_count + 1,\n                 last_played = "
                             "unixepoch() WHERE id = ?1"));
  TB_TRY(st.bind(1, id));
  return st.run();
}

Result<bool> has_tracks(Connection& conn) {
  // LIMIT 1 lets SQLite stop at the first row instead of counting them; step() tells whether there
  // was one.
  TB_TRY_ASSIGN(Statement st, conn.prepare("SELECT 1 FROM tracks LIMIT 1"));
  return st.step();
}

}  // namespace tb::db
