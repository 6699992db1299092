#include "tb/core/playlist_io/m3u.hpp"

#include <cstdio>

#include "db/unicode.hpp"
#include "scan/text_util.hpp"
#include "tb/base/utf8.hpp"

namespace tb::playlist_io {

namespace stdfs = std::filesystem;

Result<std::vector<std::string>> m3u_entries(std::string_view bytes) {
  if (!utf8::valid(bytes)) return Error("stream did not contain valid UTF-8");
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= bytes.size()) {
    size_t end = bytes.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = db::detail::trim_white_space(line);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (last) break;
    at = end + 1;
  }
  return out;
}

std::string resolve_m3u_entry(const stdfs::path& folder, std::string_view entry) {
  const stdfs::path p(entry);
  if (p.is_absolute()) return std::string(entry);
  return scan::detail::utf8_lossy((folder / p).lexically_normal().string());
}

std::string m3u_playlist_name(const stdfs::path& file) {
  const stdfs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return "Imported playlist";
  std::string stem = name.stem().string();
  if (!utf8::valid(stem)) return "Imported playlist";
  return stem;
}

std::string m3u_duration_text(uint64_t duration_ms) {
  // printf rounds an exact half to the even neighbour (2.5 -> 2, 3.5 -> 4), as the format demands.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(duration_ms) / 1000.0);
  return buf;
}

namespace {

void append_one_line(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

std::string m3u_text(const std::vector<db::Track>& tracks) {
  std::string out = "#EXTM3U\n";
  for (const auto& t : tracks) {
    out += "#EXTINF:";
    out += m3u_duration_text(t.duration_ms);
    out += ',';
    append_one_line(out, t.artist ? std::string_view(*t.artist) : std::string_view("Unknown"));
    out += " - ";
    append_one_line(out, t.title);
    out += '\n';
    out += t.path;
    out += '\n';
  }
  return out;
}

}  // namespace tb::playlist_io
