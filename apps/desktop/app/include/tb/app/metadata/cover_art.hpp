// The front cover of an album from the Cover Art Archive, found through its MusicBrainz release group,
// stored in the artwork folder and set on the album and its own tracks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tb/app/metadata/web_lookup.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

struct AppState;

// The cover file of an album: "album_{id}.jpg" in the artwork folder.
std::filesystem::path album_cover_path(const std::filesystem::path& art_dir, int64_t album_id);

// Finds, downloads and stores the cover; answers "applied art to {n} tracks". The database lock is
// taken for the album read and for the update only. Errors are the answer texts: "album not found",
// "album has no tracks", the request texts of web_lookup.hpp, "no matching release on MusicBrainz", the
// system's error text for the folder or the file, or the database's outermost context. The caller pushes
// "library://changed" on success.
Result<std::string> lookup_album_cover(AppState& st, const WebServices& web,
                                       const std::filesystem::path& art_dir, int64_t album_id);

}  // namespace tb::app
