#include "tb/core/db/wishlist.hpp"

#include <limits>

#include "query_text.hpp"
#include "row_read.hpp"

namespace tb::db {

namespace {

using json::invalid_type;

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Result<uint64_t> read_u64(const Json& v, std::string_view name, uint64_t max) {
  if (v.is_number_integer()) {
    bool neg = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (neg || v.get<uint64_t>() > max)
      return Error("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
    return v.get<uint64_t>();
  }
  return invalid_type(v, name);
}

}  // namespace

Result<WishlistUpdateInput> WishlistUpdateInput::read(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct WishlistUpdateInput");
  WishlistUpdateInput in;
  auto required = [&](const char* key) -> Result<const Json*> {
    auto it = v.find(key);
    if (it == v.end()) return Error(std::string("missing field `") + key + "`");
    return &*it;
  };
  auto optional = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return (it == v.end() || it->is_null()) ? nullptr : &*it;
  };
  TB_TRY_ASSIGN(const Json* id, required("id"));
  TB_TRY_ASSIGN(in.id, read_i64(*id));
  TB_TRY_ASSIGN(const Json* title, required("title"));
  if (!title->is_string()) return invalid_type(*title, "a string");
  in.title = title->get<std::string>();
  if (const Json* a = optional("artist")) {
    if (!a->is_string()) return invalid_type(*a, "a string");
    in.artist = a->get<std::string>();
  }
  if (const Json* b = optional("minBitrate")) {
    TB_TRY_ASSIGN(uint64_t n, read_u64(*b, "u32", std::numeric_limits<uint32_t>::max()));
    in.min_bitrate = static_cast<uint32_t>(n);
  }
  TB_TRY_ASSIGN(const Json* lossless, required("losslessOnly"));
  if (!lossless->is_boolean()) return invalid_type(*lossless, "a boolean");
  in.lossless_only = lossless->get<bool>();
  if (const Json* s = optional("minSize")) {
    TB_TRY_ASSIGN(in.min_size, read_u64(*s, "u64", std::numeric_limits<uint64_t>::max()));
  }
  if (const Json* s = optional("maxSize")) {
    TB_TRY_ASSIGN(in.max_size, read_u64(*s, "u64", std::numeric_limits<uint64_t>::max()));
  }
  TB_TRY_ASSIGN(const Json* enabled, required("enabled"));
  if (!enabled->is_boolean()) return invalid_type(*enabled, "a boolean");
  in.enabled = enabled->get<bool>();
  return in;
}

Result<WishlistEntry> wishlist_entry_from_row(const Row& r) {
  WishlistEntry e;
  TB_TRY_ASSIGN(e.id, r.by_name("id", [&](int i) { return r.i64(i); }));
  TB_TRY_ASSIGN(e.title, r.by_name("title", [&](int i) { return r.text(i); }));
  TB_TRY_ASSIGN(e.artist, r.by_name("artist", [&](int i) { return r.opt_text(i); }));
  TB_TRY_ASSIGN(e.min_bitrate, r.by_name("min_bitrate", [&](int i) { return r.opt_u32(i); }));
  TB_TRY_ASSIGN(e.lossless_only, r.by_name("lossless_only", [&](int i) { return r.flag(i); }));
  TB_TRY_ASSIGN(e.min_size, r.by_name("min_size", [&](int i) { return detail::read_opt_u64_bits(r, i); }));
  TB_TRY_ASSIGN(e.max_size, r.by_name("max_size", [&](int i) { return detail::read_opt_u64_bits(r, i); }));
  TB_TRY_ASSIGN(e.enabled, r.by_name("enabled", [&](int i) { return r.flag(i); }));
  TB_TRY_ASSIGN(e.last_checked, r.by_name("last_checked", [&](int i) { return r.opt_i64(i); }));
  TB_TRY_ASSIGN(e.last_hit, r.by_name("last_hit", [&](int i) { return r.opt_i64(i); }));
  TB_TRY_ASSIGN(e.created_at, r.by_name("created_at", [&](int i) { return r.i64(i); }));
  return e;
}

Result<std::vector<WishlistEntry>> wishlist_query(Connection& c) {
  TB_TRY_ASSIGN_CTX(Statement st, c.prepare("SELECT * FROM wishlist ORDER BY created_at DESC"),
                    "preparing wishlist");
  return detail::collect_rows(st, wishlist_entry_from_row, "querying wishlist", "collecting wishlist");
}

Result<int64_t> insert_wishlist_entry(Connection& c, const NewWishlistEntry& e) {
  auto run = [&]() -> Result<int64_t> {
    TB_TRY_ASSIGN(
        Statement st,
        c.prepare(
            "INSERT INTO wishlist (title, artist, min_bitrate, lossless_only, min_size, max_size, enabled) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)"));
    TB_TRY(st.bind(1, e.title));
    TB_TRY(st.bind(2, e.artist));
    TB_TRY(st.bind(3, e.min_bitrate));
    TB_TRY(st.bind(4, e.lossless_only));
    auto size = [](const std::optional<uint64_t>& v) {
      return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
    };
    TB_TRY(st.bind(5, size(e.min_size)));
    TB_TRY(st.bind(6, size(e.max_size)));
    TB_TRY(st.run());
    return c.last_insert_rowid();
  };
  return run().context("adding wishlist");
}

Status mark_wishlist_checked(Connection& c, int64_t entry_id, bool hit) {
  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, c.prepare("UPDATE wishlist SET last_checked = ?1, "
                                          "last_hit = CASE WHEN ?2 THEN ?1 ELSE last_hit END WHERE id = ?3"));
    TB_TRY(st.bind(1, detail::unix_now()));
    TB_TRY(st.bind(2, hit));
    TB_TRY(st.bind(3, entry_id));
    return st.run();
  };
  return run().context("marking wishlist checked");
}

Result<std::vector<SavedSearch>> collect_search_history_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<SavedSearch> {
        SavedSearch s;
        TB_TRY_ASSIGN(s.id, r.by_name("id", [&](int i) { return r.i64(i); }));
        TB_TRY_ASSIGN(s.query, r.by_name("query", [&](int i) { return r.text(i); }));
        TB_TRY_ASSIGN(s.saved, r.by_name("saved", [&](int i) { return r.flag(i); }));
        TB_TRY_ASSIGN(s.last_used, r.by_name("last_used", [&](int i) { return r.i64(i); }));
        return s;
      },
      "", "");
}

Result<std::vector<SavedSearch>> collect_saved_search_rows(Statement& st) {
  return detail::collect_rows(
      st,
      [](const Row& r) -> Result<SavedSearch> {
        SavedSearch s;
        TB_TRY_ASSIGN(s.id, r.by_name("id", [&](int i) { return r.i64(i); }));
        TB_TRY_ASSIGN(s.query, r.by_name("query", [&](int i) { return r.text(i); }));
        TB_TRY_ASSIGN(s.last_used, r.by_name("last_used", [&](int i) { return r.i64(i); }));
        s.saved = true;
        return s;
      },
      "", "");
}

Json to_json(const WishlistEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["artist"] = json::opt(e.artist);
  j["min_bitrate"] = json::opt(e.min_bitrate);
  j["lossless_only"] = e.lossless_only;
  j["min_size"] = json::opt(e.min_size);
  j["max_size"] = json::opt(e.max_size);
  j["enabled"] = e.enabled;
  j["last_checked"] = json::opt(e.last_checked);
  j["last_hit"] = json::opt(e.last_hit);
  j["created_at"] = e.created_at;
  return j;
}

Json serialize_wishlist(const std::vector<WishlistEntry>& list) {
  return json::array_of(list);
}

Json to_json(const SavedSearch& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["query"] = s.query;
  j["saved"] = s.saved;
  j["last_used"] = s.last_used;
  return j;
}

Json serialize_saved_searches(const std::vector<SavedSearch>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
