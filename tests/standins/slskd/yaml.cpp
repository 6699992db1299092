/*
 * Turns indented text into JSON in two passes. The first strips comments, drops blank lines and
 * keeps each remaining line with its indentation and number. The second builds maps and lists
 * recursively, with one index that the nested calls share and move forward. Keys and values go
 * through the same unquoting step, and a failure at any depth comes back as false with a message,
 * which ends as an empty optional.
 */
#include "yaml.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace standin {
namespace {

struct Line {
  int indent;
  std::string text;  // without indentation and comment
  int number;
};

// `Max_Size` and `max-size` both become `maxsize`, so if one map holds both, the later value
// replaces the earlier.
std::string fold_key(std::string k) {
  std::string out;
  for (char c : k)
    if (c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string strip_comment(const std::string& s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      // Inside quotes a '#' is text. Outside, it needs a space before it or the start of the line:
      // `a#b` stays whole, `a #b` is cut to `a `.
      quote = c;
    } else if (c == '#' && (i == 0 || s[i - 1] == ' ')) {
      return s.substr(0, i);
    }
  }
  return s;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool scalar(std::string s, std::string& out, std::string& err) {
  s = rtrim(s);
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    out.clear();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      // A doubled quote stands for one: `'it''s'` gives `it's`. The loop stops short of the
      // closing quote.
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
      out += s[i];
    }
    return true;
  }
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    try {
      // The JSON parser resolves the escapes, so one that JSON lacks, such as `\x41`, is reported
      // as an error.
      out = nlohmann::json::parse(s).get<std::string>();
    } catch (...) {
      err = "bad double-quoted text: " + s;
      return false;
    }
    return true;
  }
  if (!s.empty() && (s.front() == '\'' || s.front() == '"')) {
    err = "unterminated quoted text: " + s;
    return false;
  }
  out = s;
  return true;
}

class Parser {
 public:
  explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}
  bool parse(nlohmann::json& out, std::string& err) {
    if (lines_.empty()) {
      out = nlohmann::json::object();
      return true;
    }
    size_t i = 0;
    if (!block(i, lines_[0].indent, out, err)) return false;
    if (i != lines_.size()) {
      err = "line " + std::to_string(lines_[i].number) + ": unexpected indentation";
      return false;
    }
    return true;
  }

 private:
  // Needs `i` within range, as the first line decides between list and map. On success `i` is left
  // at the first line that does not belong to this block.
  bool block(size_t& i, int indent, nlohmann::json& out, std::string& err) {
    const bool list = lines_[i].text.rfind("- ", 0) == 0 || lines_[i].text == "-";
    out = list ? nlohmann::json::array() : nlohmann::json::object();
    while (i < lines_.size() && lines_[i].indent == indent) {
      const Line& l = lines_[i];
      if (list) {
        if (l.text.rfind("-", 0) != 0) break;
        std::string v;
        if (!scalar(l.text.substr(1), v, err)) return false;
        out.push_back(v);
        ++i;
        continue;
      }
      // The first ": " splits the line, so `a: b: c` has the key `a` and the value `b: c`.
      auto colon = l.text.find(": ");
      std::string key, rest;
      if (colon == std::string::npos) {
        if (l.text.empty() || l.text.back() != ':') {
          err = "line " + std::to_string(l.number) + ": expected 'key: value'";
          return false;
        }
        key = l.text.substr(0, l.text.size() - 1);
      } else {
        key = l.text.substr(0, colon);
        rest = l.text.substr(colon + 2);
      }
      std::string k;
      if (!scalar(key, k, err)) return false;
      k = fold_key(k);
      ++i;
      rest = rtrim(rest);
      if (!rest.empty()) {
        std::string v;
        if (!scalar(rest, v, err)) return false;
        // Comparing the raw text too keeps a quoted "[]" a string; only the bare form becomes an
        // empty list.
        if (v == "[]" && rest == "[]")
          out[k] = nlohmann::json::array();
        else
          out[k] = v;
      } else if (i < lines_.size() && (lines_[i].indent > indent ||
                                       (lines_[i].indent == indent && lines_[i].text.rfind("-", 0) == 0))) {
        // A list may start at its key's own indentation, so the child is read at the indentation
        // of its first line.
        nlohmann::json child;
        if (!block(i, lines_[i].indent, child, err)) return false;
        out[k] = std::move(child);
      } else {
        out[k] = "";
      }
    }
    return true;
  }
  std::vector<Line> lines_;
};

}  // namespace

std::optional<nlohmann::json> parse_yaml(const std::string& text, std::string& error) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    ++n;
    // Only a tab that comes before the first other character is refused: `a<tab>b` passes, and so
    // does a line of nothing but blanks.
    if (raw.find('\t') != std::string::npos && raw.find_first_not_of(" \t") != std::string::npos &&
        raw.find_first_not_of(' ') < raw.size() && raw[raw.find_first_not_of(' ')] == '\t') {
      error = "line " + std::to_string(n) + ": tab in indentation";
      return std::nullopt;
    }
    std::string s = rtrim(strip_comment(raw));
    auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    lines.push_back({static_cast<int>(first), s.substr(first), n});
  }
  nlohmann::json out;
  Parser p(std::move(lines));
  if (!p.parse(out, error)) return std::nullopt;
  return out;
}

// A map or a list counts as set, even an empty one.
bool yaml_unset(const nlohmann::json* v) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  std::string s = v->get<std::string>();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s.empty() || s == "~" || s == "null";
}

}  // namespace standin
