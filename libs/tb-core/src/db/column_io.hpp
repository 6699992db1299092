// One column's value read from a row or bound to a statement by the C++ type of the record field that
// holds it; the record field lists (tracks, wishlist, searches) read and bind through these. Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db::detail {

template <typename T>
constexpr bool is_optional_unsigned = false;
template <typename T>
constexpr bool is_optional_unsigned<std::optional<T>> = std::is_unsigned_v<T>;

// Unsigned 64-bit values (sizes the program wrote itself from u64) are taken over bit for bit; the
// narrower unsigned ones refuse a negative value.
template <typename T>
Result<T> read_column(const Row& r, int i) {
  if constexpr (std::is_same_v<T, int64_t>)
    return r.i64(i);
  else if constexpr (std::is_same_v<T, uint64_t>) {
    TB_TRY_ASSIGN(int64_t v, r.i64(i));
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<T, uint32_t>)
    return r.u32(i);
  else if constexpr (std::is_same_v<T, bool>)
    return r.flag(i);
  else if constexpr (std::is_same_v<T, std::string>)
    return r.text(i);
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
    return r.opt_i64(i);
  else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
    TB_TRY_ASSIGN(std::optional<int64_t> v, r.opt_i64(i));
    if (!v) return std::optional<uint64_t>();
    return std::optional<uint64_t>(static_cast<uint64_t>(*v));
  } else if constexpr (std::is_same_v<T, std::optional<uint32_t>>)
    return r.opt_u32(i);
  else if constexpr (std::is_same_v<T, std::optional<uint16_t>>)
    return r.opt_u16(i);
  else if constexpr (std::is_same_v<T, std::optional<double>>)
    return r.opt_f64(i);
  else {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "no reader for this column type");
    return r.opt_text(i);
  }
}

// Unsigned values are bound as signed INTEGER (bit for bit for 64-bit ones); an empty optional as NULL.
template <typename T>
Status bind_column(Statement& st, int i, const T& v) {
  if constexpr (std::is_same_v<T, uint64_t>)
    return st.bind_i64(i, static_cast<int64_t>(v));
  else if constexpr (is_optional_unsigned<T>) {
    if (!v) return st.bind_null(i);
    return st.bind_i64(i, static_cast<int64_t>(*v));
  } else
    return st.bind(i, v);
}

// The records whose field list visits one row by name (searches, wishlist): `each(record, f)` calls
// f(column, member) for every field in column order.

// The columns in the list's order.
template <typename R, typename Each>
std::vector<std::string> column_names(Each each) {
  std::vector<std::string> out;
  R none;
  each(none, [&](const char* name, const auto&) { out.emplace_back(name); });
  return out;
}

// Reads the row's columns by name; `skip` names a column that is not read (left as it is). Fails with
// the first column that cannot be read.
template <typename R, typename Each>
Result<R> read_by_name(const Row& r, Each each, std::string_view skip = {}) {
  R rec;
  Status failed;
  each(rec, [&](const char* name, auto& member) {
    if (!failed.ok() || skip == name) return;
    using T = std::remove_reference_t<decltype(member)>;
    auto v = r.by_name(name, [&](int i) { return read_column<T>(r, i); });
    if (!v.ok()) {
      failed = std::move(v).error();
      return;
    }
    member = std::move(v).value();
  });
  if (!failed.ok()) return std::move(failed).error();
  return rec;
}

// The record as JSON, one key a column in column order.
template <typename R, typename Each>
Json columns_json(const R& rec, Each each) {
  Json j = Json::object();
  each(rec, [&](const char* name, const auto& member) { j[name] = json::value(member); });
  return j;
}

}  // namespace tb::db::detail
