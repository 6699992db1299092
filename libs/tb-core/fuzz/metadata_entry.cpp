/*
 * Treats one input as an audio file held in memory and aborts when the outcome contradicts what
 * the reader promises. The same bytes also go to four small text parsers whose results are
 * dropped, so there only a crash counts. A failed read is accepted as long as its message names
 * the file; a successful one has its fields compared with each other and with the chosen
 * extension.
 */
#include "metadata_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tb/core/scan/metadata.hpp"

namespace tb::fuzz {

namespace {

// The position picks the extension, so reordering or growing this list changes what existing
// corpus files test.
constexpr const char* kExts[] = {"mp3",  "m4a", "aac", "flac", "ogg", "opus", "spx", "wav",
                                 "aiff", "wv",  "ape", "mpc",  "mp4", "aif",  "mp2", "xyz"};

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "metadata reader check failed for %s: %s\n", name.c_str(), what);
  std::abort();
}

}  // namespace

void metadata_one(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // With 16 entries, a first byte of 0x13 (19) gives index 3, "fuzz.flac".
  const std::string name = std::string("fuzz.") + kExts[data[0] % (sizeof kExts / sizeof *kExts)];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = scan::read_track_metadata_from_memory(content, name);
  // The text parsers see the same bytes as item texts would.
  (void)scan::parse_replaygain_value(content);
  (void)scan::parse_replaygain_peak(content);
  (void)scan::parse_track_number(content);
  (void)scan::parse_timestamp_year(content);
  if (!r.ok()) {
    if (r.error().message() != "reading " + name) fail("unexpected error context", name);
    return;
  }
  const Json j = scan::to_json(*r);
  if (j.size() != 26) fail("JSON form without 26 keys", name);
  if (!scan::format_for_path(name) || *scan::format_for_path(name) != r->format) fail("format text", name);
  if (r->art_mime && !r->art) fail("art MIME text without art", name);
  // A title is always present: from the tag, else from the file name.
  if (r->title.empty()) fail("empty title", name);
  (void)json::dump(j);
}

}  // namespace tb::fuzz
