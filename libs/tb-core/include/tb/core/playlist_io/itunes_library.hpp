// What the import reads of an iTunes/Music library property list: the track entries with their file
// locations and the ordinary playlists with their items. Pure reading of the tree: no files, no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/playlist_io/plist.hpp"

namespace tb::playlist_io {

struct ItunesTrack {
  std::string key;                      // the "Tracks" entry key (normally the decimal track id)
  std::optional<std::string> location;  // the "Location" string; none when missing or not a string
};

struct ItunesPlaylist {
  std::string name;
  std::vector<int64_t> track_ids;  // "Track ID" of each item, in order; items without one left out
};

struct ItunesLibrary {
  std::vector<ItunesTrack> tracks;  // dictionary entries of "Tracks" only, in file order
  std::vector<ItunesPlaylist>
      playlists;  // without built-in ("Distinguished Kind") and smart ("Smart Info") ones
};

// Fails with "not a plist dictionary" (the top-level value is no dictionary) or "no Tracks section"
// ("Tracks" missing or no dictionary). "Playlists" other than an array reads as no playlists.
Result<ItunesLibrary> read_itunes_library(const PlistValue& root);

// A "Location" as a path text: every leading "file://" removed, then %XX (either case) decoded to its
// byte; a "%" without two hex digits and "+" stay as they are. Fails with the UTF-8 error text
// ("invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7")
// when the decoded bytes are not UTF-8.
Result<std::string> itunes_location_to_path(std::string_view location);

}  // namespace tb::playlist_io
