// Cover lookup: release-group search on MusicBrainz, front cover from the Cover Art Archive.
#include "tb/app/metadata/cover_art.hpp"

#include <algorithm>
#include <system_error>

#include "tb/app/metadata/release_match.hpp"
#include "tb/app/state.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/db/albums.hpp"

namespace tb::app {

namespace fs = std::filesystem;

// The name depends on the album id alone: album 42 gives album_42.jpg, and a later lookup
// overwrites that same file.
fs::path album_cover_path(const fs::path& art_dir, int64_t album_id) {
  return art_dir / ("album_" + std::to_string(album_id) + ".jpg");
}

// Runs in a fixed order: read the album, search, fetch the picture, write the file, record its
// path. The database lock is not held while the network is waited for, and a failure at one step
// leaves the later ones undone.
Result<std::string> lookup_album_cover(AppState& st, const WebServices& web, const fs::path& art_dir,
                                       int64_t album_id) {
  TB_TRY_ASSIGN(AlbumToLookUp found_album, album_to_look_up(st, album_id));
  const db::AlbumSummary& album = found_album.album;

  // An album without an artist is searched with an empty artist phrase.
  const std::string query =
      form_query({{"query", release_search_text(album.title, album.artist.value_or(""))},
                  {"fmt", "json"},
                  {"limit", "3"}});
  TB_TRY_ASSIGN(Json found, musicbrainz_get(web, "/ws/2/release-group", query, kReleaseSearchTexts));
  const Json::json_pointer first("/release-groups/0/id");
  // The id goes into the archive's path: only the MusicBrainz id form is taken.
  if (!found.contains(first) || !found[first].is_string() || !is_mbid(found[first].get<std::string>()))
    return Error("no matching release on MusicBrainz");

  TB_TRY_ASSIGN(std::string picture, front_cover_get(web, found[first].get<std::string>()));

  std::error_code ec;
  // An existing directory is no error here; the folder has to exist before the file can be
  // written.
  fs::create_directories(art_dir, ec);
  if (ec) return Error(tb::fs::os_error(ec.value()));
  const fs::path file = album_cover_path(art_dir, album_id);
  TB_TRY(tb::fs::write_file_atomic(file, picture, 0644));

  // The path is recorded after the file is in place, so a failed write leaves the tracks' art as
  // it was.
  auto conn = st.db.lock();
  auto changed = db::set_album_art(*conn, album_id, file.string());
  if (!changed) return std::move(changed).error();
  return "applied art to " + std::to_string(*changed) + " tracks";
}

}  // namespace tb::app
