/*
 * Turns track tags and a user's folder pattern into a relative file path, then joins that path to
 * a destination folder. check_organize_pattern tests the pattern on its own,
 * expand_organize_pattern fills it in for one track, and target_path makes the result absolute and
 * refuses one that leaves the folder. Tag values are cleaned before they enter the pattern, so a
 * slash in a tag cannot create a folder while a slash in the pattern does. Nothing here touches
 * the disk; the functions work on text and share no state.
 */
#include "tb/core/files/path_component.hpp"

#include <array>
#include <utility>
#include <vector>

#include "db/unicode.hpp"

namespace tb::files {

namespace {

using db::detail::next_code_point;
using db::detail::to_lower;

constexpr std::string_view kUnknown = "Unknown";

bool is_replaced(char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// Covers the ASCII controls, DEL and 0x80 to 0x9F. A negative value is no control, so the
// sanitizer copies those bytes as they are.
bool is_control(int32_t cp) {
  return cp >= 0 && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F));
}

// Builds the result in a second string, so inserted text is not searched again within the same
// call. `what` must not be empty: an empty match would never move `pos` forward.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  // Any hit moves `pos` past zero, so zero here means there was no match and `text` can stay as it
  // is.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string two_digits(uint32_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece,
// so the result has at least one element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    parts.emplace_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return parts;
    pos = next + 1;
  }
}

// The components of an absolute path with "." dropped and ".." folded, for the inside test.
std::vector<std::string> normal_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : split(path, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // At the root there is nothing to go up to, so "/../a" folds to just "a".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string separators_to_slash(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  return db::detail::trim_white_space(text);
}

// The byte at `end` is the first one dropped. If it is a continuation byte, the cut falls inside a
// character: "aé" takes 3 bytes, so a limit of 2 backs off to 1 and gives "a".
std::string cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Back off over continuation bytes so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The steps depend on their order: trimming comes before the control pass, so what it removes does
// not turn into '_', and the empty test comes after the trailing dots are gone. "AC/DC" becomes
// "AC_DC", and "..." becomes "Unknown".
std::string sanitize_path_component(std::string_view text) {
  std::string replaced(text);
  for (auto& c : replaced)
    if (is_replaced(c)) c = '_';
  std::string_view trimmed = trim_white_space(replaced);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const size_t start = i;
    const int32_t cp = next_code_point(trimmed, i);
    if (is_control(cp))
      out.push_back('_');
    else
      out.append(trimmed.substr(start, i - start));
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return std::string(kUnknown);
  return cut_utf8(out, kMaxComponentBytes);
}

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
  // The suffix is kept whole and the stem gives way. The comparison keeps the unsigned subtraction
  // from wrapping when the suffix alone fills the limit.
  const size_t room = suffix.size() < kMaxComponentBytes ? kMaxComponentBytes - suffix.size() : 0;
  return cut_utf8(stem, room) + std::string(suffix);
}

std::optional<std::string> file_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." has to be excluded by name, since its second dot would otherwise pass as the start of an
  // empty extension.
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.find_last_of('.');
  // A leading dot marks a hidden name, not an extension: ".cover" has none, while "a.tar.gz" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return to_lower(name.substr(dot + 1));
}

std::string expand_organize_pattern(const db::Track& t, std::string_view pattern) {
  auto text_value = [](const std::optional<std::string>& v) {
    return sanitize_path_component(v ? std::string_view(*v) : kUnknown);
  };
  // A missing artist or album reads "Unknown" and a missing track number "00", but a missing year
  // becomes an empty string.
  const std::array<std::pair<std::string_view, std::string>, 6> values = {{
      {"%albumartist%", text_value(t.album_artist)},
      {"%artist%", text_value(t.artist)},
      {"%album%", text_value(t.album)},
      {"%title%", sanitize_path_component(t.title)},
      {"%track%", two_digits(t.track_no.value_or(0))},
      {"%year%", t.year ? std::to_string(*t.year) : std::string()},
  }};
  std::string text(pattern);
  for (const auto& [placeholder, value] : values) replace_all(text, placeholder, value);

  // Literal parts of the pattern are the user's own text: only their separators, dot names and length
  // need care, since every tag value was sanitised above.
  const std::string joined = separators_to_slash(text);
  // The view from strip_slashes points into `joined`, so that string has to be a named local that
  // outlives the call.
  auto parts = split(strip_slashes(joined), '/');
  const auto ext = file_extension(t.path);
  const std::string suffix = ext ? "." + *ext : std::string();
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& c = parts[i];
    // A literal dot name would mean the current or parent folder once the path is used, so it is
    // turned into an ordinary name.
    if (c == ".") c = "_";
    if (c == "..") c = "__";
    if (i > 0) out.push_back('/');
    out += i + 1 == parts.size() ? fit_file_name(c, suffix) : cut_utf8(c, kMaxComponentBytes);
  }
  return out;
}

Status check_organize_pattern(std::string_view pattern) {
  const std::string p = separators_to_slash(pattern);
  std::string_view body = strip_slashes(p);
  if (trim_white_space(body).empty()) return Error("the organiser pattern is empty");
  auto slash = body.find_last_of('/');
  std::string last(slash == std::string_view::npos ? body : body.substr(slash + 1));
  const bool had_year = last.find("%year%") != std::string::npos;
  // Removing %year% imitates a track without a year: "%artist%/%year%" is refused because its last
  // part can end up empty, while "%year% %title%" passes.
  replace_all(last, "%year%", "");
  if (trim_white_space(last).empty())
    return Error(had_year
                     ? "the organiser pattern gives no file name: %year% is empty for tracks without a year"
                     : "the organiser pattern gives no file name");
  return {};
}

Result<std::string> target_path(std::string_view base, std::string_view relative) {
  if (base.empty()) return Error("destination folder is empty");
  if (base.front() != '/') return Error("destination folder " + std::string(base) + " is not absolute");
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined += relative;
  const auto b = normal_components(base);
  const auto j = normal_components(joined);
  // Both paths are compared after folding. With base "/music", "../x" folds to one component, no
  // more than the base has, and fails; "../etc/x" folds to two but differs at the first. Requiring
  // more components also refuses the base folder itself.
  bool inside = j.size() > b.size();
  for (size_t i = 0; inside && i < b.size(); ++i) inside = b[i] == j[i];
  if (!inside) return Error("target " + joined + " lies outside " + std::string(base));
  return joined;
}

}  // namespace tb::files
