/*
 * Turns grouped query rows into category summaries and renders summaries and folder nodes as JSON.
 * The two collectors read columns by position, so their statements must yield the group value, the
 * track count and the album count in that order. Only the format rows set the lossless mark, which
 * is derived from the name rather than read from the row.
 */
#include "tb/core/db/categories.hpp"

#include "row_read.hpp"

namespace tb::db {

// Compares the whole name with ASCII case folded: "flac" becomes "FLAC" and matches, while "FLAC
// 24" does not. An empty name is not lossless.
bool is_lossless_format(std::string_view format) noexcept {
  std::string up(format);
  for (char& ch : up) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  for (std::string_view f : {"WV", "WAV", "APE", "FLAC", "AIFF", "ALAC", "WAVPACK"}) {
    if (up == f) return true;
  }
  return false;
}

Result<std::vector<CategorySummary>> collect_decade_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<CategorySummary> {
        CategorySummary c;
        TB_TRY_ASSIGN(int64_t decade, r.i64(0));
        // The column holds the decade's first year as a number, so 1990 is shown as "1990s".
        c.name = std::to_string(decade) + "s";
        TB_TRY_ASSIGN(c.track_count, r.u32(1));
        TB_TRY_ASSIGN(c.album_count, r.u32(2));
        return c;
      },
      "", "");
}

Result<std::vector<CategorySummary>> collect_format_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<CategorySummary> {
        CategorySummary c;
        TB_TRY_ASSIGN(c.name, r.text(0));
        TB_TRY_ASSIGN(c.track_count, r.u32(1));
        TB_TRY_ASSIGN(c.album_count, r.u32(2));
        c.is_lossless = is_lossless_format(c.name);
        return c;
      },
      "", "");
}

Json to_json(const CategorySummary& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["track_count"] = c.track_count;
  j["album_count"] = c.album_count;
  j["is_lossless"] = c.is_lossless;
  return j;
}

Json to_json(const FolderNode& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["track_count"] = f.track_count;
  j["has_children"] = f.has_children;
  return j;
}

Json serialize_categories(const std::vector<CategorySummary>& list) {
  return json::array_of(list);
}

Json serialize_folder_nodes(const std::vector<FolderNode>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
