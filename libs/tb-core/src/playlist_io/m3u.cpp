#include "tb/core/playlist_io/m3u.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "db/unicode.hpp"
#include "scan/text_util.hpp"
#include "tb/base/utf8.hpp"

namespace tb::playlist_io {

namespace stdfs = std::filesystem;

Result<std::vector<std::string>> m3u_entries(std::string_view bytes) {
  if (!utf8::valid(bytes)) return Error("stream did not contain valid UTF-8");
  // Players that write UTF-8 often start the file with a byte-order mark; it belongs to no line.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The local path of a file URL, percent-decoded; none when the URL names another host, or decodes to
// text that is not UTF-8 or holds a NUL.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_nocase(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  if (!utf8::valid(out) || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> m3u_entry_paths(const stdfs::path& folder, std::string_view entry) {
  // No file name holds a NUL byte: such an entry names no file, whatever else it says.
  if (entry.find('\0') != std::string_view::npos) return {};
  if (starts_with_nocase(entry, "file:")) {
    if (auto p = file_url_path(entry)) return {*p};
    return {};
  }
  std::vector<std::string> out{resolve_m3u_entry(folder, entry)};
  // A drive letter names nothing here; any other entry with backslashes may be a Windows player's.
  const bool drive =
      entry.size() >= 2 && entry[1] == ':' && std::isalpha(static_cast<unsigned char>(entry[0]));
  if (!drive && entry.find('\\') != std::string_view::npos) {
    std::string slashed(entry);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string p = resolve_m3u_entry(folder, slashed);
    if (p != out.front()) out.push_back(std::move(p));
  }
  return out;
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
