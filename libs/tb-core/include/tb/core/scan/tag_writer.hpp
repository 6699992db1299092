// The tag writer: puts edited fields into the primary tag of one audio file, the kind chosen by the
// file's content. The edit is written into a copy beside the file and renamed over it, so a crash or a
// full disk never leaves a half-written original.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::scan {

// Absent fields leave the file's value alone; nothing can be deleted, an empty text is written as is.
struct TagWriteFields {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> year;
  std::optional<std::string> genre;
};

// Reads the `fields` argument form: any of the seven keys, null or missing means absent, other keys
// ignored; a value of the wrong kind fails with a message naming the key.
Result<TagWriteFields> tag_write_fields_from_json(const Json& j);

// A text holding a NUL byte cannot be written whole (a tag item ends at the NUL), so it is refused:
// "{key} contains a NUL character", the key of the first such field in the order above.
Status check_tag_texts(const TagWriteFields& fields);

// Errors: the refusal of check_tag_texts (the file is untouched), "opening {} for writing" (the file is
// untouched), "reading {}", "could not create tag of
// type {}", "saving tags to {}". Any thread, no locks; two writers on one file are not guarded against.
Status write_track_tags(const std::filesystem::path& path, const TagWriteFields& fields);

}  // namespace tb::scan
