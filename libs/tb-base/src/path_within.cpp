#include "tb/base/path_within.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace tb::fs {

namespace stdfs = std::filesystem;

namespace {

enum class Place { Apart, Same, Below };

// The part of `p` from `i` on, the separators before it skipped; empty at the end.
std::string_view next_part(std::string_view p, size_t& i) {
  while (i < p.size() && p[i] == '/') ++i;
  const size_t from = i;
  while (i < p.size() && p[i] != '/') ++i;
  return p.substr(from, i - from);
}

// The text that compares as the path's lexically normal form. Only "." and ".." parts need the
// normal form built: repeated and trailing separators are skipped part by part anyway.
std::string_view normal_text(const stdfs::path& p, std::string& store) {
  const std::string_view text = p.native();
  for (size_t i = 0;;) {
    const std::string_view part = next_part(text, i);
    if (part.empty()) return text;
    if (part == "." || part == "..") break;
  }
  store = p.lexically_normal().native();
  return store;
}

Place place(const stdfs::path& path, const stdfs::path& folder) {
  std::string path_store, folder_store;
  const std::string_view p = normal_text(path, path_store), f = normal_text(folder, folder_store);
  const bool p_absolute = !p.empty() && p.front() == '/';
  if (!f.empty() && p_absolute != (f.front() == '/')) return Place::Apart;
  for (size_t i = 0, j = 0;;) {
    const std::string_view folder_part = next_part(f, j), path_part = next_part(p, i);
    if (folder_part.empty()) {
      if (!path_part.empty()) return Place::Below;
      // The root is a part of its own, which the empty folder lacks.
      return f.empty() && p_absolute ? Place::Below : Place::Same;
    }
    if (path_part != folder_part) return Place::Apart;
  }
}

}  // namespace

bool text_at_or_under(const stdfs::path& path, const stdfs::path& folder) {
  return place(path, folder) != Place::Apart;
}

bool text_strictly_under(const stdfs::path& path, const stdfs::path& folder) {
  return place(path, folder) == Place::Below;
}

stdfs::path resolved_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(p, ec);
  if (ec) r = p.lexically_normal();
  while (r.has_relative_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

bool resolved_at_or_under(const stdfs::path& path, const stdfs::path& folder) {
  return text_at_or_under(resolved_path(path), resolved_path(folder));
}

}  // namespace tb::fs
