// Argument readers of the command interface: one per argument kind, each with the exact answer texts.
#include <cmath>
#include <limits>

#include "tb/app/command.hpp"
#include "tb/base/utf8.hpp"

namespace tb::app {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added without a name. A value outside the listed kinds ends at "?".
std::string_view arg_kind_name(ArgKind k) noexcept {
  switch (k) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptText:
      return "optional text";
    case ArgKind::Integer:
      return "integer";
    case ArgKind::Count:
      return "count";
    case ArgKind::OptCount:
      return "optional count";
    case ArgKind::SmallCount:
      return "small count";
    case ArgKind::Index:
      return "index";
    case ArgKind::OptIndex:
      return "optional index";
    case ArgKind::OptSize:
      return "optional size";
    case ArgKind::Real:
      return "real";
    case ArgKind::ShortReal:
      return "short real";
    case ArgKind::Flag:
      return "flag";
    case ArgKind::OptFlag:
      return "optional flag";
    case ArgKind::IntegerList:
      return "integer list";
    case ArgKind::TextList:
      return "text list";
    case ArgKind::ShortRealList:
      return "short real list";
    case ArgKind::Record:
      return "record";
    case ArgKind::RecordList:
      return "record list";
  }
  return "?";
}

namespace args {
namespace {

std::string describe(const Json& v) {
  return json::kind_text(v, json::KindWords::arguments);
}

// For a value of the wrong JSON type; out_of_range is for an integer that the range refuses. For a
// small count, "7" in quotes ends here, while 70000 gives "invalid value" with "an integer from 0
// to 65535".
Error mismatch(const Call& c, std::string_view key, const Json& v, std::string_view expected) {
  return Error(
      invalid_args_text(c.name, key, "invalid type: " + describe(v) + ", expected " + std::string(expected)));
}
Error out_of_range(const Call& c, std::string_view key, const Json& v, std::string_view expected) {
  return Error(invalid_args_text(c.name, key,
                                 "invalid value: " + describe(v) + ", expected " + std::string(expected)));
}

// Finds the key. Fails for a bytes payload and, unless `optional`, for a missing key; a missing optional
// key gives nullptr.
Result<const Json*> find(const Call& c, std::string_view key, bool optional) {
  // Tested before `optional` is looked at, so even an optional key fails on a bytes payload
  // instead of reading as absent.
  if (c.bytes_payload) {
    std::string cause = "command " + std::string(c.name) + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload";
    return Error(invalid_args_text(c.name, key, cause));
  }
  // Arguments that are not an object count as having no keys: an optional key is then absent, a
  // required one missing.
  if (c.args.is_object()) {
    auto it = c.args.find(key);
    // The pointer leads into the call's own arguments, so it holds only while they live unchanged.
    if (it != c.args.end()) return &*it;
  }
  // Success holding a null pointer, not a failure; optional_of tells the two apart.
  if (optional) return static_cast<const Json*>(nullptr);
  return Error(invalid_args_text(
      c.name, key, "command " + std::string(c.name) + " missing required key " + std::string(key)));
}

// Integer kinds: only JSON integers (never 2.0 or 1e3), inside [lo, hi].
struct IntRange {
  // `lo` is signed and `hi` unsigned so that one record can reach from the lowest int64 to the
  // highest uint64.
  bool is_signed;
  int64_t lo;
  uint64_t hi;
  std::string_view expected;
};
constexpr IntRange kI64{true, std::numeric_limits<int64_t>::min(),
                        uint64_t(std::numeric_limits<int64_t>::max()), "a 64-bit signed integer"};
constexpr IntRange kU32{false, 0, std::numeric_limits<uint32_t>::max(), "an integer from 0 to 4294967295"};
constexpr IntRange kU16{false, 0, std::numeric_limits<uint16_t>::max(), "an integer from 0 to 65535"};
constexpr IntRange kU64{false, 0, std::numeric_limits<uint64_t>::max(),
                        "an integer from 0 to 18446744073709551615"};

// On success the value's bits: the int64 for signed kinds, the uint64 for unsigned ones.
Result<uint64_t> read_int(const Call& c, std::string_view key, const Json& v, const IntRange& r) {
  // This test must come first: is_number_integer is true for unsigned values too, and reading
  // 18446744073709551615 as int64 would turn it into -1.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For kI64 this refuses 9223372036854775808, one above the largest int64, before the caller's
    // cast could make it negative.
    if (u > r.hi) return out_of_range(c, key, v, r.expected);
    return u;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < 0 && !r.is_signed) return out_of_range(c, key, v, r.expected);
    // The `s >= 0` guard keeps negatives out of the unsigned comparison, where -1 would become the
    // largest uint64 and fail even for a signed kind.
    if (s >= 0 && uint64_t(s) > r.hi) return out_of_range(c, key, v, r.expected);
    if (s < r.lo) return out_of_range(c, key, v, r.expected);
    // A negative value travels as its bit pattern: -1 leaves as 18446744073709551615, and the cast
    // in `integer` or `integer_list` brings -1 back.
    return static_cast<uint64_t>(s);
  }
  return mismatch(c, key, v, r.expected);
}

// Converting a finite double beyond float's range is undefined in C++, so such values become
// infinity of the same sign first: 1e39 gives +infinity, -1e39 gives -infinity. Others are rounded
// to the nearest float.
float narrow(double d) noexcept {
  if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Reads an optional argument: a missing key and an explicit null both give an empty optional. A
// value that is present but wrong still fails, with the error from `one`, rather than passing as
// absent.
template <typename T, typename F>
Result<std::optional<T>> optional_of(const Call& c, std::string_view key, F&& one) {
  auto f = find(c, key, true);
  if (!f) return std::move(f).error();
  // The pointer is tested before it is followed, since find answers nullptr for a missing key.
  if (*f == nullptr || (*f)->is_null()) return std::optional<T>();
  auto r = one(**f);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// Unlike optional_of, a null is handed to `one` like any other value; the readers below then
// refuse it as a wrong type, not as a missing key.
template <typename T, typename F>
Result<T> required_of(const Call& c, std::string_view key, F&& one) {
  auto f = find(c, key, false);
  if (!f) return std::move(f).error();
  return one(**f);
}

}  // namespace

// With the name "set_organize_config" and the key "pattern" the text begins "invalid args
// `pattern` for command `set_organize_config`: ", followed by the cause. The dispatcher uses it as
// well, for a missing state.
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view cause) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += name;
  s += "`: ";
  s += cause;
  return s;
}

// An empty string passes; a command that needs content has to check for it.
Result<std::string> text(const Call& c, std::string_view key) {
  return required_of<std::string>(c, key, [&](const Json& v) -> Result<std::string> {
    if (!v.is_string()) return mismatch(c, key, v, "a string");
    return v.get<std::string>();
  });
}
// An empty string stays a present value, distinct from null or a missing key.
Result<std::optional<std::string>> opt_text(const Call& c, std::string_view key) {
  return optional_of<std::string>(c, key, [&](const Json& v) -> Result<std::string> {
    if (!v.is_string()) return mismatch(c, key, v, "a string");
    return v.get<std::string>();
  });
}

Result<int64_t> integer(const Call& c, std::string_view key) {
  return required_of<int64_t>(c, key, [&](const Json& v) -> Result<int64_t> {
    auto r = read_int(c, key, v, kI64);
    if (!r) return std::move(r).error();
    return static_cast<int64_t>(*r);
  });
}
// The cast loses nothing, because kU32 has already bounded the value.
Result<uint32_t> count(const Call& c, std::string_view key) {
  return required_of<uint32_t>(c, key, [&](const Json& v) -> Result<uint32_t> {
    auto r = read_int(c, key, v, kU32);
    if (!r) return std::move(r).error();
    return static_cast<uint32_t>(*r);
  });
}
Result<std::optional<uint32_t>> opt_count(const Call& c, std::string_view key) {
  return optional_of<uint32_t>(c, key, [&](const Json& v) -> Result<uint32_t> {
    auto r = read_int(c, key, v, kU32);
    if (!r) return std::move(r).error();
    return static_cast<uint32_t>(*r);
  });
}
Result<uint16_t> small_count(const Call& c, std::string_view key) {
  return required_of<uint16_t>(c, key, [&](const Json& v) -> Result<uint16_t> {
    auto r = read_int(c, key, v, kU16);
    if (!r) return std::move(r).error();
    return static_cast<uint16_t>(*r);
  });
}
// No cast is needed here: read_int's uint64 is already the result type.
Result<uint64_t> index(const Call& c, std::string_view key) {
  return required_of<uint64_t>(c, key, [&](const Json& v) { return read_int(c, key, v, kU64); });
}
Result<std::optional<uint64_t>> opt_index(const Call& c, std::string_view key) {
  return optional_of<uint64_t>(c, key, [&](const Json& v) { return read_int(c, key, v, kU64); });
}
Result<std::optional<uint64_t>> opt_size(const Call& c, std::string_view key) {
  return optional_of<uint64_t>(c, key, [&](const Json& v) { return read_int(c, key, v, kU64); });
}

// Whole numbers are accepted as well, so 3 reads as 3.0; integers beyond 2^53 may be rounded.
Result<double> real(const Call& c, std::string_view key) {
  return required_of<double>(c, key, [&](const Json& v) -> Result<double> {
    if (!v.is_number()) return mismatch(c, key, v, "a number");
    return v.get<double>();
  });
}
// A number too large for a float does not fail but arrives as infinity (see narrow), so a caller
// that needs a finite value must test for it.
Result<float> short_real(const Call& c, std::string_view key) {
  return required_of<float>(c, key, [&](const Json& v) -> Result<float> {
    if (!v.is_number()) return mismatch(c, key, v, "a number");
    return narrow(v.get<double>());
  });
}

// Takes true and false alone: 0, 1 and "true" are refused.
Result<bool> flag(const Call& c, std::string_view key) {
  return required_of<bool>(c, key, [&](const Json& v) -> Result<bool> {
    if (!v.is_boolean()) return mismatch(c, key, v, "a boolean");
    return v.get<bool>();
  });
}
Result<std::optional<bool>> opt_flag(const Call& c, std::string_view key) {
  return optional_of<bool>(c, key, [&](const Json& v) -> Result<bool> {
    if (!v.is_boolean()) return mismatch(c, key, v, "a boolean");
    return v.get<bool>();
  });
}

// The first bad element fails the whole list, so no partial list is returned: [1, 2.5] gives an
// error about 2.5 that names the key but not the position. An empty array gives an empty list.
Result<std::vector<int64_t>> integer_list(const Call& c, std::string_view key) {
  return required_of<std::vector<int64_t>>(c, key, [&](const Json& v) -> Result<std::vector<int64_t>> {
    if (!v.is_array()) return mismatch(c, key, v, "an array of 64-bit signed integers");
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (const auto& el : v) {
      auto r = read_int(c, key, el, kI64);
      if (!r) return std::move(r).error();
      out.push_back(static_cast<int64_t>(*r));
    }
    return out;
  });
}
Result<std::vector<std::string>> text_list(const Call& c, std::string_view key) {
  return required_of<std::vector<std::string>>(c, key,
                                               [&](const Json& v) -> Result<std::vector<std::string>> {
                                                 if (!v.is_array())
                                                   return mismatch(c, key, v, "an array of strings");
                                                 std::vector<std::string> out;
                                                 out.reserve(v.size());
                                                 for (const auto& el : v) {
                                                   if (!el.is_string())
                                                     return mismatch(c, key, el, "a string");
                                                   out.push_back(el.get<std::string>());
                                                 }
                                                 return out;
                                               });
}
// Elements follow the rules of short_real: whole numbers are accepted and oversized ones become
// infinity.
Result<std::vector<float>> short_real_list(const Call& c, std::string_view key) {
  return required_of<std::vector<float>>(c, key, [&](const Json& v) -> Result<std::vector<float>> {
    if (!v.is_array()) return mismatch(c, key, v, "an array of numbers");
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& el : v) {
      if (!el.is_number()) return mismatch(c, key, el, "a number");
      out.push_back(narrow(el.get<double>()));
    }
    return out;
  });
}

// Hands out a pointer into the call's arguments instead of a copy, so it must not outlive them.
// The object's fields are not looked at.
Result<const Json*> record_value(const Call& c, std::string_view key) {
  return required_of<const Json*>(c, key, [&](const Json& v) -> Result<const Json*> {
    if (!v.is_object()) return mismatch(c, key, v, "an object");
    return &v;
  });
}
// Checks just the array itself; code that walks the list has to test the elements. The pointer has
// the same lifetime as in record_value.
Result<const Json*> record_list_value(const Call& c, std::string_view key) {
  return required_of<const Json*>(c, key, [&](const Json& v) -> Result<const Json*> {
    if (!v.is_array()) return mismatch(c, key, v, "an array of objects");
    return &v;
  });
}

}  // namespace args
}  // namespace tb::app
