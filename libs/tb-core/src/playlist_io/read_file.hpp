// Whole-file reading for the importers. Internal to tb-core.
#pragma once

#include <filesystem>
#include <string>

#include "tb/base/result.hpp"

namespace tb::playlist_io::detail {

// The file's bytes; fails with the system's error text ("Is a directory (os error 21)").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tb::playlist_io::detail
