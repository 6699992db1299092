// Row-reading helpers shared by the record mappings. Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/core/db/sqlite.hpp"

namespace tb::db::detail {

// An INTEGER that must not be negative, as an unsigned 64-bit value (a negative value is an error and
// never wraps).
inline Result<uint64_t> read_u64(const Row& r, int i) {
  TB_TRY_ASSIGN(int64_t v, r.i64(i));
  if (v < 0) return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<uint64_t>(v);
}

// An INTEGER taken over bit for bit into an unsigned field (sizes the program itself wrote from u64).
inline Result<uint64_t> read_u64_bits(const Row& r, int i) {
  TB_TRY_ASSIGN(int64_t v, r.i64(i));
  return static_cast<uint64_t>(v);
}
inline Result<std::optional<uint64_t>> read_opt_u64_bits(const Row& r, int i) {
  TB_TRY_ASSIGN(std::optional<int64_t> v, r.opt_i64(i));
  if (!v) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(*v));
}

// Binds the values as ?1, ?2, ... in order; stops at the first failure.
template <typename... A>
Status bind_all(Statement& st, const A&... args) {
  int i = 0;
  Status s;
  ((s.ok() ? (void)(s = st.bind(++i, args)) : (void)0), ...);
  return s;
}

// Steps a prepared, bound statement to its end and maps every row. A failure of the first step is a
// failure to run the query (`query_ctx`); a failure afterwards, of a step or of a row's mapping, is a
// failure to collect (`collect_ctx`). Either empty: the error is returned without that context.
template <typename F>
auto collect_rows(Statement& st, F&& map, const char* query_ctx, const char* collect_ctx)
    -> Result<std::vector<typename decltype(map(std::declval<const Row&>()))::value_type>> {
  using T = typename decltype(map(std::declval<const Row&>()))::value_type;
  auto wrap = [](Error e, const char* ctx) { return ctx && *ctx ? std::move(e).context(ctx) : std::move(e); };
  std::vector<T> out;
  auto first = st.step();
  if (!first.ok()) return wrap(std::move(first).error(), query_ctx);
  bool more = *first;
  while (more) {
    auto v = map(st.row());
    if (!v.ok()) return wrap(std::move(v).error(), collect_ctx);
    out.push_back(std::move(v).value());
    auto next = st.step();
    if (!next.ok()) return wrap(std::move(next).error(), collect_ctx);
    more = *next;
  }
  return out;
}

}  // namespace tb::db::detail
