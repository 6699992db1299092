#include <charconv>
#include <cmath>
#include <cstdio>

#include "config/toml_text.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/config/config.hpp"

namespace tb::config {

namespace detail {

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// The longest fixed form written; longer ones (very large or very small magnitudes) take an exponent, which
// the reader needs: it refuses numbers of more than about 126 characters.
constexpr std::size_t kMaxFixed = 24;

template <typename F>
std::string float_text(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation at its shortest round-trip length: large enough for the longest double (denormals).
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.size() > kMaxFixed) {
    // Shortest round-trip digits with an exponent ("1e+200", "5e-324"): a TOML float as it stands.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, r.ptr);
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string toml_float(float v) {
  return float_text(v);
}
std::string toml_float(double v) {
  return float_text(v);
}

}  // namespace detail

namespace {

using detail::toml_float;
using detail::toml_string;

struct Writer {
  std::string out;
  std::optional<Error> error;

  void fail(const char* what) {
    if (!error) error = make_error(what).context("serializing config");
  }
  std::string text(std::string_view s) {
    if (!utf8::valid(s)) {
      fail("string contains invalid UTF-8 characters");
      return {};
    }
    return toml_string(s);
  }
  std::string path(const std::filesystem::path& p) {
    if (!utf8::valid(p.native())) {
      fail("path contains invalid UTF-8 characters");
      return {};
    }
    return toml_string(p.native());
  }

  void line(std::string_view key, const std::string& value) {
    out.append(key).append(" = ").append(value).append("\n");
  }
  void header(std::string_view name) { out.append("\n[").append(name).append("]\n"); }

  // Two or more elements: one per line, indented by four spaces, each followed by a comma.
  void array(std::string_view key, const std::vector<std::string>& items) {
    out.append(key).append(" = ");
    if (items.empty()) {
      out += "[]\n";
    } else if (items.size() == 1) {
      out.append("[").append(items[0]).append("]\n");
    } else {
      out += "[\n";
      for (const auto& i : items) out.append("    ").append(i).append(",\n");
      out += "]\n";
    }
  }
  void paths(std::string_view key, const std::vector<std::filesystem::path>& ps) {
    std::vector<std::string> items;
    for (const auto& p : ps) items.push_back(path(p));
    array(key, items);
  }
  void texts(std::string_view key, const std::vector<std::string>& ts) {
    std::vector<std::string> items;
    for (const auto& t : ts) items.push_back(text(t));
    array(key, items);
  }
  static std::string flag(bool b) { return b ? "true" : "false"; }
};

}  // namespace

Result<std::string> serialize_config(const AppConfig& c) {
  Writer w;
  w.paths("music_folders", c.music_folders);
  w.line("download_dir", w.path(c.download_dir));
  w.line("incomplete_dir", w.path(c.incomplete_dir));

  w.header("slskd");
  if (c.slskd.bin_path) w.line("bin_path", w.path(*c.slskd.bin_path));
  w.line("data_dir", w.path(c.slskd.data_dir));

  if (c.external_slskd) {
    w.header("external_slskd");
    w.line("url", w.text(c.external_slskd->url));  // api_key lives in the credential store
  }

  const auto& p = c.playback;
  w.header("playback");
  w.line("volume", toml_float(p.volume));
  w.line("gapless", Writer::flag(p.gapless));
  w.line("replaygain_enabled", Writer::flag(p.replaygain_enabled));
  w.line("replaygain_preamp_db", toml_float(p.replaygain_preamp_db));
  std::vector<std::string> bands;
  for (float b : p.eq_bands) bands.push_back(toml_float(b));
  w.array("eq_bands", bands);

  const auto& s = c.soulseek;
  w.header("soulseek");
  if (s.username) w.line("username", w.text(*s.username));  // password lives in the credential store
  w.paths("share_folders", s.share_folders);
  w.line("upload_slots", std::to_string(s.upload_slots));
  w.line("download_slots", std::to_string(s.download_slots));
  w.line("upload_speed_limit_kbps", std::to_string(s.upload_speed_limit_kbps));
  w.line("download_speed_limit_kbps", std::to_string(s.download_speed_limit_kbps));
  w.texts("auto_join_rooms", s.auto_join_rooms);
  w.line("sharing_paused", Writer::flag(s.sharing_paused));
  w.line("keep_chat_history", Writer::flag(s.keep_chat_history));

  // api_secret and session_key live in the credential store.
  w.header("lastfm");
  if (c.lastfm.api_key) w.line("api_key", w.text(*c.lastfm.api_key));
  if (c.lastfm.username) w.line("username", w.text(*c.lastfm.username));

  w.header("organize");
  w.line("pattern", w.text(c.organize.pattern));
  w.line("auto_organize_downloads", Writer::flag(c.organize.auto_organize_downloads));

  if (w.error) return std::move(*w.error);
  return std::move(w.out);
}

}  // namespace tb::config
