// The XML property-list reader: a whole document into a tree of values, dictionary entries in file order.
// Reads the XML form only. The document type declaration is skipped unread (no DTD is loaded) and no
// entity is expanded beyond XML's five predefined ones and character references, so a file built to
// expand itself ("billion laughs") costs no more than its own size. Nesting deeper than
// kMaxPlistDepth is refused rather than followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::playlist_io {

inline constexpr int kMaxPlistDepth = 512;

struct PlistEntry;

struct PlistValue {
  enum class Kind { Dict, Array, String, Integer, Real, Bool, Date, Data };
  Kind kind = Kind::String;
  std::string text;                // String; Date and Data as written
  std::optional<int64_t> integer;  // Integer within the 64-bit signed range; none above it
  double real = 0;
  bool boolean = false;
  std::vector<PlistEntry> entries;  // Dict, in file order (repeated keys kept)
  std::vector<PlistValue> items;    // Array

  bool is(Kind k) const noexcept { return kind == k; }
  // The value of the last entry with this key (case counts), or null; only for a Dict.
  const PlistValue* find(std::string_view key) const noexcept;

  // Out of line: a dictionary entry holds a value, so the members need PlistEntry complete.
  PlistValue();
  PlistValue(const PlistValue&);
  PlistValue(PlistValue&&) noexcept;
  PlistValue& operator=(const PlistValue&);
  PlistValue& operator=(PlistValue&&) noexcept;
  ~PlistValue();
};

struct PlistEntry {
  std::string key;
  PlistValue value;
};

inline PlistValue::PlistValue() = default;
inline PlistValue::PlistValue(const PlistValue&) = default;
inline PlistValue::PlistValue(PlistValue&&) noexcept = default;
inline PlistValue& PlistValue::operator=(const PlistValue&) = default;
inline PlistValue& PlistValue::operator=(PlistValue&&) noexcept = default;
inline PlistValue::~PlistValue() = default;

// Parses a document. Errors (the texts behind "parsing XML: "): the XML parser's description with the
// byte offset, "root element is not <plist>", "the property list holds no value", "unexpected element
// <x>", "unexpected text", "dictionary key without a value", "dictionary value without a key",
// "invalid integer", "invalid real", "text is not valid UTF-8", "nesting too deep".
Result<PlistValue> parse_plist(std::string_view xml);

// Reads and parses a file; a file that cannot be read fails with the system's error text, anything but a
// regular file (links followed) with "not a regular file", one over 1 GiB with "file larger than N bytes".
Result<PlistValue> read_plist_file(const std::filesystem::path& path);

}  // namespace tb::playlist_io
