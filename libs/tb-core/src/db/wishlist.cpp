/*
 * Stores wishlist entries in SQLite and turns them into JSON, with the SQL, the parameter binding
 * and the JSON reading all generated from the one list TB_WISHLIST_COLUMNS. Three visitors walk
 * that list: each_column for whole entries, each_input for edits and each_new for inserts. A
 * statement's text and its bound values come from the same visitor, which keeps their parameter
 * numbers in step. An edit goes from WishlistUpdateInput::read to update_wishlist_entry. The
 * writing functions do their work in a local lambda, so one context text covers a failure at any
 * step.
 */
#include "tb/core/db/wishlist.hpp"

#include <limits>
#include <type_traits>

#include "column_io.hpp"
#include "folded_titles.hpp"
#include "query_text.hpp"
#include "row_read.hpp"

namespace tb::db {

namespace {

using json::invalid_type;

// Calls f(column, member) for every column of the entry in column order.
constexpr auto each_column = [](auto& e, auto&& f) {
// As a generic lambda, each_column can be handed as a value to the detail helpers, which a
// function template could not. It works on const and mutable entries alike.
#define TB_WISHLIST_VISIT(name, type, role, key) f(#name, e.name);
  TB_WISHLIST_COLUMNS(TB_WISHLIST_VISIT)
#undef TB_WISHLIST_VISIT
};

// Calls f(column, interface key, member) for the edit argument's fields in column order; stops at the
// first call that answers false.
template <typename In, typename F>
bool each_input(In& in, F&& f) {
// The role is pasted onto the macro's name, so a new role in TB_WISHLIST_COLUMNS needs both a
// TB_WISHLIST_IF_INPUT_ and a TB_WISHLIST_IF_EDIT_ macro, or the code does not compile.
#define TB_WISHLIST_INPUT_VISIT(name, type, role, key) \
  TB_WISHLIST_IF_INPUT_##role(if (!f(#name, key, in.name)) return false;)
  TB_WISHLIST_COLUMNS(TB_WISHLIST_INPUT_VISIT)
#undef TB_WISHLIST_INPUT_VISIT
  return true;
}

// Calls f(column, member) for the insert's fields (the criteria) in binding order.
template <typename F>
bool each_new(const NewWishlistEntry& e, F&& f) {
#define TB_WISHLIST_NEW_VISIT(name, type, role, key) \
  TB_WISHLIST_IF_EDIT_##role(if (!f(#name, e.name)) return false;)
  TB_WISHLIST_COLUMNS(TB_WISHLIST_NEW_VISIT)
#undef TB_WISHLIST_NEW_VISIT
  return true;
}

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Result<uint64_t> read_unsigned(const Json& v, std::string_view name, uint64_t max) {
  if (v.is_number_integer()) {
    // The sign is tested first: -1 read as uint64_t is 18446744073709551615, which would pass the
    // u64 limit. For u32 the limit refuses 4294967296.
    bool neg = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (neg || v.get<uint64_t>() > max)
      return Error("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
    return v.get<uint64_t>();
  }
  return invalid_type(v, name);
}

// One present, non-null value of the edit argument by the member's type.
template <typename T>
Result<T> read_input_value(const Json& v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    TB_TRY_ASSIGN(uint64_t n, read_unsigned(v, "u32", std::numeric_limits<uint32_t>::max()));
    return static_cast<uint32_t>(n);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_unsigned(v, "u64", std::numeric_limits<uint64_t>::max());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
  } else {
    // A column type without a branch above stops the build here instead of being read wrongly.
    static_assert(std::is_same_v<T, std::string>, "no reader for this field type");
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
  }
}

// void marks a member that is not optional; WishlistUpdateInput::read uses that to tell required
// fields from those that may be left out.
template <typename T>
struct optional_of {
  using type = void;
};
template <typename T>
struct optional_of<std::optional<T>> {
  using type = T;
};

// "a, b, c" of the names, and "?first, ?first+1, ..." of as many parameters.
std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

const std::vector<std::string>& new_entry_columns() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // The default entry is there just to be walked; its values are ignored and the names kept.
    each_new(NewWishlistEntry{}, [&](const char* name, const auto&) {
      out.emplace_back(name);
      return true;
    });
    return out;
  }();
  return names;
}

// The insert writes the criteria as ?1, ?2, ... and always enables the entry.
const std::string& insert_sql() {
  static const std::string sql = [] {
    const auto& cols = new_entry_columns();
    std::string params;
    // Each parameter leaves a trailing ", " that the closing 1 for enabled completes. Columns a
    // and b give "(a, b, enabled) VALUES (?1, ?2, 1)".
    for (size_t i = 1; i <= cols.size(); ++i) params += "?" + std::to_string(i) + ", ";
    return "INSERT INTO wishlist (" + name_list(cols) + ", enabled) VALUES (" + params + "1)";
  }();
  return sql;
}

// The update writes every field of the edit argument but the id as ?1, ?2, ..., the id last.
const std::string& update_sql() {
  static const std::string sql = [] {
    std::string set;
    int n = 0;
    const WishlistUpdateInput none;
    each_input(none, [&](const char* name, const char*, const auto&) {
      // update_wishlist_entry skips the id in the same way, and the two must stay alike. With
      // fields id, a and b the text is "a = ?1, b = ?2 WHERE id = ?3".
      if (std::string_view(name) == "id") return true;
      set += (set.empty() ? "" : ", ") + std::string(name) + " = ?" + std::to_string(++n);
      return true;
    });
    return "UPDATE wishlist SET " + set + " WHERE id = ?" + std::to_string(n + 1);
  }();
  return sql;
}

}  // namespace

const std::vector<std::string>& wishlist_columns() {
  static const std::vector<std::string> names = detail::column_names<WishlistEntry>(each_column);
  return names;
}

// Looks up each field by its interface key, so unknown keys in the object are ignored. The first
// bad field ends the walk, and its error is the one returned.
Result<WishlistUpdateInput> WishlistUpdateInput::read(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct WishlistUpdateInput");
  WishlistUpdateInput in;
  // The visitor can answer just true or false, so the error itself travels out through this
  // variable.
  Status failed;
  each_input(in, [&](const char*, const char* key, auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    using Inner = typename optional_of<T>::type;
    auto it = v.find(key);
    if constexpr (std::is_void_v<Inner>) {
      if (it == v.end()) {
        failed = Error(std::string("missing field `") + key + "`");
        return false;
      }
      // A null in a required field gets this far and is refused as a wrong type, while an optional
      // field takes null as absent.
      auto r = read_input_value<T>(*it);
      if (!r.ok()) {
        failed = std::move(r).error();
        return false;
      }
      member = std::move(r).value();
    } else {
      if (it == v.end() || it->is_null()) return true;  // none
      auto r = read_input_value<Inner>(*it);
      if (!r.ok()) {
        failed = std::move(r).error();
        return false;
      }
      member = std::move(r).value();
    }
    return true;
  });
  if (!failed.ok()) return std::move(failed).error();
  return in;
}

Result<WishlistEntry> wishlist_entry_from_row(const Row& r) {
  return detail::read_by_name<WishlistEntry>(r, each_column);
}

Result<std::vector<WishlistEntry>> wishlist_query(Connection& c) {
  // Newest entries come first; those with an equal created_at have no fixed order.
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT * FROM wishlist ORDER BY created_at DESC"),
                    "preparing wishlist");
  return detail::collect_rows(st, wishlist_entry_from_row, "querying wishlist", "collecting wishlist");
}

Result<int64_t> insert_wishlist_entry(Connection& c, const NewWishlistEntry& e) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(Statement st, c.prepare(insert_sql()));
    // SQLite numbers parameters from 1, hence the increment before each bind.
    int i = 0;
    Status s;
    each_new(e, [&](const char*, const auto& member) {
      s = detail::bind_column(st, ++i, member);
      return s.ok();
    });
    // A failed bind ends the walk early, so this check has to come before run(), or a partly bound
    // row would be inserted.
    TB_TRY(std::move(s));
    TB_TRY(st.run());
    // Belongs to the latest insert on this connection, so it must be read before another one runs
    // there.
    return c.last_insert_rowid();
  };
  return run().context("adding wishlist");
}

// Writes the whole edit: an optional left empty is part of the SET list too and overwrites the
// stored value. Rows changed are not counted here, so an id without a row is not reported by this
// function.
Status update_wishlist_entry(Connection& c, const WishlistUpdateInput& in) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare(update_sql()));
    int i = 0;
    Status s;
    each_input(in, [&](const char* name, const char*, const auto& member) {
      if (std::string_view(name) == "id") return true;
      s = detail::bind_column(st, ++i, member);
      return s.ok();
    });
    TB_TRY(std::move(s));
    // After the loop i is the number of SET fields, so the id takes the next number: ?3 after two
    // fields.
    TB_TRY(st.bind(i + 1, in.id));
    return st.run();
  };
  return run().context("updating wishlist");
}

Status set_wishlist_enabled(Connection& c, int64_t id, bool enabled) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare("UPDATE wishlist SET enabled = ?1 WHERE id = ?2"));
    TB_TRY(detail::bind_all(st, enabled, id));
    return st.run();
  };
  return run().context("toggling wishlist");
}

Status remove_wishlist_entry(Connection& c, int64_t id) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare("DELETE FROM wishlist WHERE id = ?1"));
    TB_TRY(st.bind(1, id));
    return st.run();
  };
  return run().context("removing wishlist");
}

Status mark_wishlist_checked(Connection& c, int64_t entry_id, bool hit) {
  auto run = [&]() -> Status {
    // ?1 serves twice, so a hit gives both columns the same time. A hit at 1000 and a miss at 2000
    // leave last_checked at 2000 and last_hit at 1000.
    TB_TRY_ASSIGN(Statement st, c.prepare("UPDATE wishlist SET last_checked = ?1, "
                                          "last_hit = CASE WHEN ?2 THEN ?1 ELSE last_hit END WHERE id = ?3"));
    TB_TRY(detail::bind_all(st, detail::unix_now(), hit, entry_id));
    return st.run();
  };
  return run().context("marking wishlist checked");
}

Result<bool> library_has_track(Connection& c, std::string_view title,
                               const std::optional<std::string>& artist) {
  return c.folded_titles().has_track(c, title, artist);
}

Json to_json(const WishlistEntry& e) {
  // Uses the same walk as reading a row and wishlist_columns, so a column added to the list
  // reaches all three together.
  return detail::columns_json(e, each_column);
}

Json serialize_wishlist(const std::vector<WishlistEntry>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
