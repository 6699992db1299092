// Whole-file reading for the importers. Internal to tb-core.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tb/base/result.hpp"

namespace tb::playlist_io::detail {

// Largest files the importers read whole: an M3U list of 100,000 long paths is a few MiB, an exported
// library of a few hundred thousand tracks a few hundred MiB.
inline constexpr std::size_t kMaxM3uBytes = 64ull << 20;
inline constexpr std::size_t kMaxLibraryXmlBytes = 1ull << 30;

// The bytes of a regular file (links followed) of at most `max_bytes`. The open never blocks, so a FIFO
// or a device is refused at once ("not a regular file"), as is a longer file ("file larger than N
// bytes"). Other failures carry the system's text ("Is a directory (os error 21)").
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tb::playlist_io::detail
