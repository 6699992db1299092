// Category (genre, decade, format) and folder-tree records of the browse views, with the row mappings
// of the decade and format statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct CategorySummary {
  std::string name;  // genre, decade label ("1990s") or format as stored
  uint32_t track_count = 0;
  uint32_t album_count = 0;
  bool is_lossless = false;  // only ever true for format rows
};

struct FolderNode {
  std::string name;  // last component of the path
  std::string path;
  uint32_t track_count = 0;
  bool has_children = false;
};

// True when the format, upper-cased in ASCII, is exactly WV, WAV, APE, FLAC, AIFF, ALAC or WAVPACK.
bool is_lossless_format(std::string_view format) noexcept;

// Rows (decade, track count, album count) -> "{decade}s". Steps to the end; the first bad row fails.
Result<std::vector<CategorySummary>> collect_decade_rows(Statement& st);
// Rows (format, track count, album count); the name keeps the stored letter case.
Result<std::vector<CategorySummary>> collect_format_rows(Statement& st);

Json to_json(const CategorySummary& c);
Json to_json(const FolderNode& f);
Json serialize_categories(const std::vector<CategorySummary>& list);
Json serialize_folder_nodes(const std::vector<FolderNode>& list);

}  // namespace tb::db
