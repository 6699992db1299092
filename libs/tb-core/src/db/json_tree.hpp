// A JSON reading that keeps every object member in order, duplicates included, so that the record
// readers can report a key given twice the way strict readers do. Internal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::db::detail {

struct JNode {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;                  // String
  std::vector<JNode> items;       // Array
  std::vector<std::string> keys;  // Object, in text order, duplicates kept ...
  std::vector<JNode> values;      // ... with the value of each key at the same index
};

// Parses one JSON value; only space, tab, line feed and carriage return may surround it.
Result<JNode> parse_json_tree(std::string_view text);

// "invalid type: <what>, expected <expected>" for a node of the wrong kind.
std::string invalid_type(const JNode& n, std::string_view expected);

}  // namespace tb::db::detail
