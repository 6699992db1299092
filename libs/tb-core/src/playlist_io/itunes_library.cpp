/*
 * Picks the tracks and ordinary playlists out of a parsed iTunes property list and turns its file
 * URLs into paths. A missing "Tracks" dictionary is an error, whereas missing playlists just give
 * an empty list, and malformed single entries are passed over.
 */
#include "tb/core/playlist_io/itunes_library.hpp"

#include "tb/base/utf8.hpp"

namespace tb::playlist_io {

using Kind = PlistValue::Kind;

Result<ItunesLibrary> read_itunes_library(const PlistValue& root) {
  if (!root.is(Kind::Dict)) return Error("not a plist dictionary");
  const PlistValue* tracks = root.find("Tracks");
  if (!tracks || !tracks->is(Kind::Dict)) return Error("no Tracks section");
  ItunesLibrary lib;
  for (const auto& [key, entry] : tracks->entries) {
    if (!entry.is(Kind::Dict)) continue;  // not a track at all, so not counted either
    ItunesTrack t;
    t.key = key;
    // A track without a usable location stays in the list, so that the import can count it as
    // skipped.
    if (const PlistValue* loc = entry.find("Location"); loc && loc->is(Kind::String)) t.location = loc->text;
    lib.tracks.push_back(std::move(t));
  }
  const PlistValue* playlists = root.find("Playlists");
  if (!playlists || !playlists->is(Kind::Array)) return lib;
  for (const auto& p : playlists->items) {
    // The mere presence of either key rules a playlist out, whatever its value: they mark the
    // built-in lists and the smart ones.
    if (!p.is(Kind::Dict) || p.find("Distinguished Kind") || p.find("Smart Info")) continue;
    const PlistValue* name = p.find("Name");
    if (!name || !name->is(Kind::String)) continue;
    ItunesPlaylist out;
    out.name = name->text;
    if (const PlistValue* items = p.find("Playlist Items"); items && items->is(Kind::Array)) {
      for (const auto& item : items->items) {
        if (!item.is(Kind::Dict)) continue;
        const PlistValue* id = item.find("Track ID");
        // An Integer may carry no number when it was too large for int64_t, so the kind alone is
        // not enough to read it.
        if (id && id->is(Kind::Integer) && id->integer) out.track_ids.push_back(*id->integer);
      }
    }
    lib.playlists.push_back(std::move(out));
  }
  return lib;
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> itunes_location_to_path(std::string_view location) {
  constexpr std::string_view kScheme = "file://";
  while (location.substr(0, kScheme.size()) == kScheme) location.remove_prefix(kScheme.size());
  std::string out;
  out.reserve(location.size());
  for (size_t i = 0; i < location.size(); ++i) {
    if (location[i] == '%' && i + 2 < location.size() && hex_digit(location[i + 1]) >= 0 &&
        hex_digit(location[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(location[i + 1]) * 16 + hex_digit(location[i + 2]));
      i += 2;
      continue;
    }
    out += location[i];
  }
  // Checked on the whole result because one character may span several escapes: %C3%A9 is a single
  // "é".
  if (auto e = utf8::validate(out)) return Error(e->message());
  return out;
}

}  // namespace tb::playlist_io
