// Path texts built from tags: the organiser pattern, one safe file or folder name, and the join of a
// relative target to its base folder. Pure text operations: no disk, no database, no lock.
//
// What comes out is always safe to hand to the file system below a base folder: no component is "." or
// "..", none holds a separator, NUL or a control character, none is longer than 255 bytes (cut on a
// UTF-8 boundary), and a target never leaves its base folder. A '\' in a pattern separates folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"
#include "tb/core/db/track.hpp"

namespace tb::files {

inline constexpr size_t kMaxComponentBytes = 255;

// The text without Unicode White_Space at either end (how typed names are read).
std::string_view trim_white_space(std::string_view text) noexcept;

// At most `max_bytes` of `text`, cut before a UTF-8 sequence that would not fit whole.
std::string cut_utf8(std::string_view text, size_t max_bytes);

// One tag value as a file or folder name, never empty: '"' '*' '/' ':' '<' '>' '?' '\' '|' become '_',
// white space (Unicode White_Space) is trimmed from both ends, remaining control characters and NUL
// become '_', trailing dots are removed, an empty result is "Unknown", and the name is cut to 255 bytes.
std::string sanitize_path_component(std::string_view text);

// `stem` followed by `suffix` (an extension with its dot, or empty), with the stem cut so the whole
// name fits 255 bytes.
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// The track's relative target for a pattern of %albumartist% %artist% %album% %title% %track% %year%
// (replaced in that order, case-sensitive), ending in the current file's extension lower-cased.
// Separators at both ends are dropped; "." and ".." written in the pattern become "_" and "__".
std::string expand_organize_pattern(const db::Track& track, std::string_view pattern);

// Whether a pattern can be saved or used: it must not be empty and its last part must give every track
// a file name (a last part of only %year% is empty for tracks without a year).
// Fails with "the organiser pattern is empty" or "the organiser pattern gives no file name: {}".
Status check_organize_pattern(std::string_view pattern);

// `relative` joined to the base folder. Fails with "destination folder is empty", "destination folder
// {} is not absolute", or "target {} lies outside {}" when the joined path would leave the base.
Result<std::string> target_path(std::string_view base, std::string_view relative);

// The extension of the path's last component, lower-cased, without its dot; none when the name has no
// dot, only a leading one, or is "..". A name ending in "." gives an empty extension.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace tb::files
