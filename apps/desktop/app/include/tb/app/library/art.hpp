// Album art for the interface: `read_art` answers a picture file of the artwork folder as a data URL,
// through a 300 x 300 thumbnail kept in a `thumbs` folder beside it (made on the first call).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::app {

// The command: read_art_in with the application's artwork folder.
Result<std::optional<std::string>> read_art(const std::string& path);

// Serves only files that lie inside `artwork_dir` once both are resolved (links followed); anything else,
// and a file that cannot be found, answers none. A file that exists but cannot be read fails with the
// system's error text. Thumbnails are written whole (temporary file, rename) or not at all.
Result<std::optional<std::string>> read_art_in(const std::filesystem::path& artwork_dir,
                                               std::string_view path);

// "data:<mime>;base64,<bytes>" with the standard alphabet and padding.
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace tb::app
