// Typed reads of JSON members with the reader's messages ("invalid type: floating point `12.5`,
// expected u64"), so a malformed daemon answer names what it found and what was wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::slsk::detail {

// What a value is, in the reader's words: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string found(const Json& v);

Error invalid_type(const Json& v, const char* expected);
Error invalid_value(const Json& v, const char* expected);
inline Error missing_field(const char* name) {
  return Error(std::string("missing field `") + name + "`");
}

Result<std::string> read_string(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<double> read_f64(const Json& v);
Result<bool> read_bool(const Json& v);

// The members every chat message has, room or private: "timestamp", "username" and "message", all
// required strings. They are read in the object's order together with the caller's own members, which go
// to `other(key, value)` (answering an error stops the read); a missing one is named in that order.
template <typename Message, typename Other>
Result<void> read_chat_message(const Json& j, const char* expected, Message& m, Other&& other) {
  if (!j.is_object()) return invalid_type(j, expected);
  bool ts = false, user = false, text = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "timestamp") {
      TB_TRY_ASSIGN(m.timestamp, read_string(*it));
      ts = true;
    } else if (k == "username") {
      TB_TRY_ASSIGN(m.username, read_string(*it));
      user = true;
    } else if (k == "message") {
      TB_TRY_ASSIGN(m.message, read_string(*it));
      text = true;
    } else {
      TB_TRY(other(k, *it));
    }
  }
  if (!ts) return missing_field("timestamp");
  if (!user) return missing_field("username");
  if (!text) return missing_field("message");
  return {};
}

}  // namespace tb::slsk::detail
