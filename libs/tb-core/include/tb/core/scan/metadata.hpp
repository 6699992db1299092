// The track metadata reader: everything the library keeps about one audio file, read with the file
// kind chosen by the name's extension alone (content is never sniffed here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/track_columns.hpp"

namespace tb::scan {

// The tags' columns of `tracks` (track_columns.hpp), with the picture itself where the library keeps
// the path of its file.
#define TB_TRACK_METADATA_MEMBER(name, type, source)                                         \
  TB_TRACK_BY_SOURCE(source, , , type name{};, std::optional<std::string> art{}; /* bytes */ \
                     std::optional<std::string> art_mime{};)

struct TrackMetadata {
  std::filesystem::path path;
  TB_TRACK_COLUMNS(TB_TRACK_METADATA_MEMBER)
};

#undef TB_TRACK_METADATA_MEMBER

// The JSON form (the tag editor's reply): path, then the fields in column order, nulls present, `art` as an
// array of bytes, non-finite ReplayGain values as null.
Json to_json(const TrackMetadata& m);

// Reads one file. Errors: "opening {}" (missing, no access, not a regular file), "reading {}" (no
// file kind for the extension, or content the tag reader rejects), "stat {}". Any thread, no locks.
Result<TrackMetadata> read_track_metadata(const std::filesystem::path& path);

// The same, the chosen picture's bytes handed to `picture` (with their declared or recognised MIME type)
// while they are in the tag reader's buffers, instead of being copied into `art`, which stays empty;
// `art_mime` is set as ever. Null `picture`: as above. The scan stores a picture straight from there.
using PictureFn = std::function<void(std::string_view bytes, const std::optional<std::string>& mime)>;
Result<TrackMetadata> read_track_metadata(const std::filesystem::path& path, const PictureFn* picture);

// The same reader over bytes in memory, the kind taken from `file_name`'s extension; file_size is the
// byte count and mtime 0. Used by the fuzz target.
Result<TrackMetadata> read_track_metadata_from_memory(std::string_view data, const std::string& file_name);

// The format text for a file name's extension ("MP3", "FLAC", ...), or none when it is no audio kind
// the reader knows.
std::optional<std::string> format_for_path(const std::filesystem::path& path);

// A ReplayGain gain text: trimmed, trailing "dB" repetitions removed, decimal comma accepted.
std::optional<double> parse_replaygain_value(std::string_view text);
// A ReplayGain peak text: trimmed, then a plain decimal number.
std::optional<double> parse_replaygain_peak(std::string_view text);
// Strict unsigned 32-bit decimal: optional '+', digits only, no overflow ("3/12" gives none).
std::optional<uint32_t> parse_u32(std::string_view text);
// A track or disc number item text: the part before a '/' total, read by parse_u32.
std::optional<uint32_t> parse_track_number(std::string_view text);
// The year of an ISO 8601 subset timestamp (yyyy[-MM[-dd]][THH[:mm[:ss]]]), leading white space ignored.
std::optional<uint32_t> parse_timestamp_year(std::string_view text);

}  // namespace tb::scan
