#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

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

namespace {

// One setting's line; an absent optional has none. Secrets live in the credential store.
template <typename T>
void write_setting(Writer& w, const char* key, const T& v) {
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    if (v) write_setting(w, key, *v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.line(key, w.text(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    w.line(key, w.path(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.line(key, Writer::flag(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.line(key, toml_float(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.line(key, std::to_string(v));
  } else if constexpr (std::is_same_v<T, std::vector<std::filesystem::path>>) {
    w.paths(key, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.texts(key, v);
  } else {
    static_assert(std::is_same_v<T, std::vector<float>>, "no writer for this setting's type");
    std::vector<std::string> items;
    for (float x : v) items.push_back(toml_float(x));
    w.array(key, items);
  }
}

template <typename S>
void write_settings(Writer& w, const S& s) {
  for_each_setting(s, [&](const char* key, const auto& v, Kept kept) {
    if (kept == Kept::plain) write_setting(w, key, v);
    return true;
  });
}

}  // namespace

Result<std::string> serialize_config(const AppConfig& c) {
  Writer w;
  write_settings(w, c);
  // Every section has its table, the optional one only when it is set.
  for_each_section(c, [&](const char* name, const auto& section, const char*) {
    if constexpr (requires { section.has_value(); }) {
      if (!section) return;
      w.header(name);
      write_settings(w, *section);
    } else {
      w.header(name);
      write_settings(w, section);
    }
  });
  if (w.error) return std::move(*w.error);
  return std::move(w.out);
}

}  // namespace tb::config
