/*
 * Reads an XML property list with pugixml and converts it to a tree of PlistValue. Both entry
 * points load a document and pass it to from_document, which checks the root and hands its first
 * element to value_of. That function picks the converter by element name, and dictionaries and
 * arrays call it again for their children, one level deeper. The tree owns copies of its text, so
 * the document can be dropped afterwards. The first error ends the parse and no partial tree is
 * returned.
 */
#include "tb/core/playlist_io/plist.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <pugixml.hpp>

#include "read_file.hpp"
#include "tb/base/utf8.hpp"

namespace tb::playlist_io {

// Searches to the end, so the last of several equal keys wins. The pointer refers into `entries`
// and lasts only as long as they stay unchanged; it is null when the key is absent.
const PlistValue* PlistValue::find(std::string_view key) const noexcept {
  const PlistValue* hit = nullptr;
  for (const auto& [k, v] : entries)
    if (k == key) hit = &v;
  return hit;
}

namespace {

using Kind = PlistValue::Kind;

bool is_blank(std::string_view s) noexcept {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.substr(0, 1))) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.substr(s.size() - 1))) s.remove_suffix(1);
  return s;
}

bool is_text(const pugi::xml_node& n) noexcept {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// The whole character content of a leaf element; an element inside it is an error.
Result<std::string> text_of(const pugi::xml_node& e) {
  // One text can arrive as several nodes, as in a<![CDATA[b]]>c, so the pieces are joined to
  // "abc".
  std::string out;
  for (const auto& c : e.children()) {
    if (c.type() == pugi::node_element) return Error("unexpected element <" + std::string(c.name()) + ">");
    if (is_text(c)) out += c.value();
  }
  // The parser passes UTF-8 bytes through unchecked; text that is not UTF-8 is no well-formed XML, and
  // it must not reach the library as a name.
  if (!utf8::valid(out)) return Error("text is not valid UTF-8");
  return out;
}

// Accepts an optional sign and decimal digits up to the range of uint64_t. A positive value above
// INT64_MAX is still a valid Integer, but its `integer` stays empty, so readers must test it
// first.
Result<PlistValue> integer_value(std::string_view text) {
  std::string_view s = trim_ascii(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error("invalid integer");
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error("invalid integer");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With mag at
    // 1844674407370955161 a next digit of 5 just fits, and 6 is refused.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return Error("invalid integer");
    mag = mag * 10 + d;
  }
  PlistValue v;
  v.kind = Kind::Integer;
  constexpr uint64_t kMinMag = uint64_t(1) << 63;  // magnitude of INT64_MIN
  if (negative) {
    if (mag > kMinMag) return Error("invalid integer");
    // The magnitude 2^63 does not fit in int64_t, so INT64_MIN is given directly instead of by
    // negating.
    v.integer = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else if (mag < kMinMag) {
    v.integer = static_cast<int64_t>(mag);
  }
  return v;
}

Result<PlistValue> real_value(std::string_view text) {
  const std::string s(trim_ascii(text));
  if (s.empty()) return Error("invalid real");
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  // The number must use up the whole trimmed text, so "1.5x" is refused instead of being read as
  // 1.5.
  if (end != s.c_str() + s.size()) return Error("invalid real");
  PlistValue v;
  v.kind = Kind::Real;
  v.real = d;
  return v;
}

// Declared ahead because the dictionary and array converters below call it and it calls them.
Result<PlistValue> value_of(const pugi::xml_node& e, int depth);

// Children must alternate between a key and its value; `key` holds the one still waiting. Entries
// keep document order, and repeated keys are all stored.
Result<PlistValue> dict_value(const pugi::xml_node& e, int depth) {
  PlistValue v;
  v.kind = Kind::Dict;
  std::optional<std::string> key;
  for (const auto& c : e.children()) {
    if (is_text(c)) {
      if (!is_blank(c.value())) return Error("unexpected text");
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    if (std::string_view(c.name()) == "key") {
      if (key) return Error("dictionary key without a value");
      TB_TRY_ASSIGN(key, text_of(c));
      continue;
    }
    if (!key) return Error("dictionary value without a key");
    TB_TRY_ASSIGN(PlistValue item, value_of(c, depth + 1));
    v.entries.push_back(PlistEntry{std::move(*key), std::move(item)});
    // Moving the string out leaves the optional engaged, so without this reset the next <key>
    // would be reported as following one without a value.
    key.reset();
  }
  if (key) return Error("dictionary key without a value");
  return v;
}

Result<PlistValue> array_value(const pugi::xml_node& e, int depth) {
  PlistValue v;
  v.kind = Kind::Array;
  for (const auto& c : e.children()) {
    if (is_text(c)) {
      if (!is_blank(c.value())) return Error("unexpected text");
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    TB_TRY_ASSIGN(PlistValue item, value_of(c, depth + 1));
    v.items.push_back(std::move(item));
  }
  return v;
}

// Dates and data keep their text as written; neither is decoded here.
Result<PlistValue> leaf_value(const pugi::xml_node& e, Kind kind) {
  TB_TRY_ASSIGN(std::string text, text_of(e));
  PlistValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

Result<PlistValue> value_of(const pugi::xml_node& e, int depth) {
  // The recursion follows the nesting of the input, so this limit bounds the stack a deeply nested
  // file can use. The top value counts as level 1.
  if (depth > kMaxPlistDepth) return Error("nesting too deep");
  const std::string_view name = e.name();
  if (name == "dict") return dict_value(e, depth);
  if (name == "array") return array_value(e, depth);
  if (name == "string") return leaf_value(e, Kind::String);
  if (name == "date") return leaf_value(e, Kind::Date);
  if (name == "data") return leaf_value(e, Kind::Data);
  if (name == "integer" || name == "real") {
    TB_TRY_ASSIGN(std::string text, text_of(e));
    return name == "integer" ? integer_value(text) : real_value(text);
  }
  if (name == "true" || name == "false") {
    PlistValue v;
    v.kind = Kind::Bool;
    v.boolean = name == "true";
    return v;
  }
  return Error("unexpected element <" + std::string(name) + ">");
}

// No parse_doctype: the declaration is stepped over without being read as a DTD. parse_escapes
// resolves only the predefined entities and character references; any other reference stays text.
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;

Result<PlistValue> from_document(const pugi::xml_document& doc, const pugi::xml_parse_result& r) {
  if (!r) return Error(std::string(r.description()) + " at offset " + std::to_string(r.offset));
  const pugi::xml_node root = doc.document_element();
  if (!root || std::string_view(root.name()) != "plist") return Error("root element is not <plist>");
  for (const auto& c : root.children()) {
    if (is_text(c)) {
      if (!is_blank(c.value())) return Error("unexpected text");
      continue;
    }
    // The first element is taken as the value, and whatever follows it under the root is not
    // looked at.
    if (c.type() == pugi::node_element) return value_of(c, 1);
  }
  return Error("the property list holds no value");
}

}  // namespace

Result<PlistValue> parse_plist(std::string_view xml) {
  pugi::xml_document doc;
  const auto r = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_auto);
  return from_document(doc, r);
}

Result<PlistValue> read_plist_file(const std::filesystem::path& path) {
  TB_TRY_ASSIGN(std::string bytes, detail::read_whole_file(path, detail::kMaxLibraryXmlBytes));
  // Declared after `bytes` so that it is destroyed first: its nodes point into that buffer, which
  // the in-place parse also modifies.
  pugi::xml_document doc;
  // Parsed in place: the file's bytes are the only copy of the document text.
  const auto r = doc.load_buffer_inplace(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
  return from_document(doc, r);
}

}  // namespace tb::playlist_io
