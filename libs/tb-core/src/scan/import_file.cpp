// The import of one audio file into the library.
#include "import_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "art_store.hpp"
#include "folder_walk.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/scan/scanner.hpp"
#include "text_util.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

db::NewTrack new_track_from(std::string path_text, const TrackMetadata& m) {
  db::NewTrack t;
  t.path = std::move(path_text);
  // Every tag column; the picture's path is written once the picture is stored.
#define TB_COPY_TAG(name, type, source) TB_TRACK_BY_SOURCE(source, , , t.name = m.name;, )
  TB_TRACK_COLUMNS(TB_COPY_TAG)
#undef TB_COPY_TAG
  db::normalize_names(t);
  return t;
}

// An album found by this title is taken as it is, whoever its artist; album_artist counts only
// when none is found.
Result<int64_t> resolve_album_id(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& album_artist) {
  TB_TRY_ASSIGN(auto found, db::album_id_by_title(conn, title));
  if (found) return *found;
  return db::get_or_create_album(conn, title, album_artist);
}

namespace detail {

Result<PreparedRow> prepare_row(db::Connection& conn, const std::string& path_text, int64_t mtime,
                                const TrackMetadata& m, std::optional<std::string> art_path) {
  PreparedRow out;
  out.row = new_track_from(path_text, m);
  out.row.art_path = std::move(art_path);
  out.row.mtime = mtime;

  // Whether a row has the path right before the upsert; only its existence matters here, so the
  // lookup reads no columns.
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(db::Statement q, conn.prepare_cached("SELECT 1 FROM tracks WHERE path = ?1"));
    TB_TRY(q.bind(1, path_text));
    TB_TRY_ASSIGN(out.existed, q.step());
    return {};
  };
  if (Status s = run(); !s.ok()) return std::move(s).error().context("querying track by path");
  return out;
}

// Artists are handled for each row, the album only once per title and folder when synced is given;
// without it the album is synced each time.
Status finish_row(db::Connection& conn, const db::NewTrack& t, std::set<std::string>* synced) {
  if (t.album) {
    const std::string_view folder = db::path_folder(t.path);
    std::string key = *t.album;
    // The zero byte keeps title and folder apart: without it, "AB" with "C" and "A" with "BC"
    // would give one key.
    key.push_back('\0');
    key.append(folder);
    if (!synced || !synced->count(key)) {
      TB_TRY(db::sync_album_rows(conn, *t.album, folder));
      // Noted only after the sync has succeeded; a failed one returns above and is not taken for
      // done.
      if (synced) synced->insert(std::move(key));
    }
  }
  if (t.artist) TB_TRY(db::get_or_create_artist(conn, *t.artist));
  if (t.album_artist) TB_TRY(db::get_or_create_artist(conn, *t.album_artist));
  return {};
}

}  // namespace detail

namespace {

// Steps after the tags have been read: the art file, the row, the album and artist rows.
Result<ImportOutcome> import_with_metadata(const fs::path& art_dir, db::Connection& conn,
                                           const std::string& path_text, int64_t mtime,
                                           const TrackMetadata& m) {
  // The picture comes first because the row carries its file's path; if it cannot be stored, the
  // import ends with no row written. The null share means the picture is written as a file of its
  // own.
  TB_TRY_ASSIGN(std::optional<std::string> art_path,
                detail::store_art(art_dir, path_text, m.art ? std::string_view(*m.art) : std::string_view(),
                                  m.art_mime, nullptr));
  TB_TRY_ASSIGN(detail::PreparedRow p, detail::prepare_row(conn, path_text, mtime, m, std::move(art_path)));
  TB_TRY(db::upsert_track(conn, p.row));
  TB_TRY(detail::finish_row(conn, p.row));
  return p.existed ? ImportOutcome::Updated : ImportOutcome::Added;
}

Result<ImportOutcome> import_one(const fs::path& art_dir, db::Connection& conn, const fs::path& file,
                                 bool always_read) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Error(detail::os_error(errno)).context("stat " + file.string());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Size and time are taken before the tags are read, so a file modified during the reading is
  // stored with its older time and differs at the next import.
  const int64_t mtime = detail::unix_mtime(st);
  // The database knows the file by this text, while stat and the tag reader use the raw path,
  // since text changed by the conversion might name no file.
  const std::string path_text = detail::utf8_lossy(file.string());

  if (!always_read) {
    TB_TRY_ASSIGN(auto existing, db::track_by_path(conn, path_text));
    // Both must match: the same size but a time of 101 against a stored 100 means the tags are
    // read again.
    if (existing && existing->file_size == size && existing->mtime == mtime) return ImportOutcome::Unchanged;
  }

  TB_TRY_ASSIGN(TrackMetadata m, read_track_metadata(file));
  return import_with_metadata(art_dir, conn, path_text, mtime, m);
}

}  // namespace

Result<ImportOutcome> import_audio_file(const fs::path& art_dir, db::Connection& conn, const fs::path& file) {
  return import_one(art_dir, conn, file, false);
}

// Tags are read even when size and time match. An art file already there stays as it is, for
// store_art() never rewrites one.
Result<ImportOutcome> reimport_audio_file(const fs::path& art_dir, db::Connection& conn,
                                          const fs::path& file) {
  return import_one(art_dir, conn, file, true);
}

}  // namespace tb::scan
