/*
 * Runs one input through the playlist readers and compares what comes back with rules that hold
 * for every input, aborting on the first mismatch. The M3U half reads the bytes as a file,
 * resolves each entry against a fixed folder, then reuses the same bytes as a playlist name and as
 * a track's title and artist for the writer. The property-list half goes on from tree to library
 * to file paths, and ends early where a stage refuses the input with an expected error.
 */
#include "playlist_io_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tb/base/utf8.hpp"
#include "tb/core/playlist_io/itunes_library.hpp"
#include "tb/core/playlist_io/m3u.hpp"
#include "tb/core/playlist_io/plist.hpp"

namespace tb::fuzz {

namespace {

[[noreturn]] void fail(const char* reader, const std::string& what) {
  std::fprintf(stderr, "%s check failed: %s\n", reader, what.c_str());
  std::abort();
}

// A fixed ASCII set, so the trimming check does not vary with the locale.
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

size_t count_of(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// A value without children counts as 1, so an array holding one string has depth 2.
int depth_of(const playlist_io::PlistValue& v) {
  int d = 0;
  for (const auto& [k, e] : v.entries) d = std::max(d, depth_of(e));
  for (const auto& e : v.items) d = std::max(d, depth_of(e));
  return d + 1;
}

}  // namespace

void m3u_one(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = playlist_io::m3u_entries(text);
  if (!entries) {
    if (utf8::valid(text)) fail("m3u", "valid UTF-8 refused");
    if (entries.error().full() != "stream did not contain valid UTF-8") fail("m3u", "error text");
  } else {
    if (!utf8::valid(text)) fail("m3u", "invalid UTF-8 read");
    for (const auto& e : *entries) {
      // The empty test must come first: the indexing here and the front() and back() calls below
      // need at least one character.
      if (e.empty() || e[0] == '#' || e.find('\n') != std::string::npos) fail("m3u", "entry " + e);
      if (ascii_space(e.front()) || ascii_space(e.back())) fail("m3u", "untrimmed entry " + e);
      for (const auto& c : playlist_io::m3u_entry_paths("/lists/sub", e))
        if (c.empty() || c[0] != '/' || !utf8::valid(c) || c.find('\0') != std::string::npos)
          fail("m3u", "entry path " + c);
      const std::string p = playlist_io::resolve_m3u_entry("/lists/sub", e);
      if (!utf8::valid(p)) fail("m3u", "path not UTF-8");
      if (e[0] == '/') {
        if (p != e) fail("m3u", "absolute entry changed");
        continue;
      }
      if (p.empty() || p[0] != '/') fail("m3u", "relative entry not joined: " + p);
      // The added slash lets one search also catch a dot segment at the very end: "/lists/.."
      // becomes "/lists/../". The double-slash search uses p itself, since a bare "/" would
      // otherwise fail.
      const std::string slashed = p + "/";
      if (slashed.find("/./") != std::string::npos || slashed.find("/../") != std::string::npos ||
          p.find("//") != std::string::npos)
        fail("m3u", "not normalised: " + p);
    }
  }
  const std::string name = playlist_io::m3u_playlist_name(std::string(text));
  if (name.empty() || !utf8::valid(name)) fail("m3u", "playlist name");
  db::Track t;
  t.path = "/m/a.flac";
  t.title = std::string(text);
  t.artist = std::string(text);
  t.duration_ms = size * 997;
  const std::string out = playlist_io::m3u_text({t});
  // Title and artist hold the raw input, line breaks included, so a count other than three means
  // the writer let one through.
  if (count_of(out, '\n') != 3 || out.back() != '\n' || out.find('\r') != std::string::npos ||
      out.rfind("#EXTM3U\n#EXTINF:", 0) != 0)
    fail("m3u", "export is not three lines");
}

void plist_one(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto tree = playlist_io::parse_plist(xml);
  if (!tree) return;
  if (depth_of(*tree) > playlist_io::kMaxPlistDepth) fail("plist", "tree deeper than the limit");
  auto lib = playlist_io::read_itunes_library(*tree);
  if (!lib) {
    const std::string e = lib.error().full();
    if (e != "not a plist dictionary" && e != "no Tracks section") fail("plist", "library error " + e);
    return;
  }
  for (const auto& t : lib->tracks) {
    if (!t.location) continue;
    auto p = playlist_io::itunes_location_to_path(*t.location);
    if (!p) {
      const std::string e = p.error().full();
      // Only the start of the message is compared; rfind with position 0 is a prefix test.
      if (e.rfind("invalid utf-8 sequence of ", 0) != 0 && e.rfind("incomplete utf-8 byte sequence", 0) != 0)
        fail("plist", "location error " + e);
      continue;
    }
    if (!utf8::valid(*p) || p->rfind("file://", 0) == 0) fail("plist", "location path " + *p);
    // Decoding can only shrink the text, as "%20" is three bytes and becomes one.
    if (p->size() > t.location->size()) fail("plist", "decoded path longer than its location");
  }
  for (const auto& pl : lib->playlists)
    if (!utf8::valid(pl.name)) fail("plist", "playlist name not UTF-8");
}

}  // namespace tb::fuzz
