// Each stored record's column list against the three other places that name its fields: the table of the
// migrated database, the JSON writers and the interface's type in records.ts; and the settings list
// against get_config's JSON and the interface's `AppConfig`. A field added in one place and not the
// others fails here, field by field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tb/app/config_json.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/searches.hpp"
#include "tb/core/db/track.hpp"
#include "tb/core/db/track_columns.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/core/db/wishlist.hpp"
#include "tb/core/scan/metadata.hpp"

namespace fs = std::filesystem;
using tb::Json;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;  // (key, type) in order

template <typename T>
struct Optional : std::false_type {};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};
template <typename T>
struct List : std::false_type {};
template <typename T>
struct List<std::vector<T>> : std::true_type {
  using type = T;
};

// The interface type a C++ member's JSON form has.
template <typename T>
std::string ts_type() {
  if constexpr (Optional<T>::value) {
    return ts_type<typename Optional<T>::type>() + " | null";
  } else if constexpr (List<T>::value) {
    return ts_type<typename List<T>::type>() + "[]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, fs::path>);
    return "string";
  }
}

// The column a C++ member is stored in: its declared type and whether it takes NULL.
template <typename T>
std::string sql_type() {
  if constexpr (Optional<T>::value) {
    return sql_type<typename Optional<T>::type>() + " | null";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "REAL";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "INTEGER";  // bool included
  } else {
    static_assert(std::is_same_v<T, std::string>);
    return "TEXT";
  }
}

struct RecordList {
  Fields ts;   // (column, interface type)
  Fields sql;  // (column, column type)
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, t] : ts) out.push_back(k);
    return out;
  }
};

// The record's own list, read through its X-macro (each entry's first two arguments: column, C++ type).
#define TB_RECORD_FIELD(name, type, ...)     \
  l.ts.emplace_back(#name, ts_type<type>()); \
  l.sql.emplace_back(#name, sql_type<type>());
#define TB_RECORD_LIST(LIST) \
  [] {                       \
    RecordList l;            \
    LIST(TB_RECORD_FIELD)    \
    return l;                \
  }()

// ---- records.ts

std::string strip(std::string s) {
  size_t b = s.find_first_not_of(" \t\n");
  size_t e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The source without its comments.
std::string without_comments(const std::string& src) {
  std::string out;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      out += '\n';
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i);
      if (i == std::string::npos) break;
      ++i;
    } else {
      out += src[i];
    }
  }
  return out;
}

// Splits at `sep` outside brackets and quotes.
std::vector<std::string> split_top(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (char ch : s) {
    if (ch == '"') quoted = !quoted;
    if (!quoted && (ch == '{' || ch == '(' || ch == '[' || ch == '<')) ++depth;
    if (!quoted && (ch == '}' || ch == ')' || ch == ']' || ch == '>')) --depth;
    if (!quoted && depth == 0 && ch == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!strip(cur).empty()) out.push_back(cur);
  return out;
}

class TsRecords {
 public:
  explicit TsRecords(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    src_ = without_comments(ss.str());
    // The aliases (`export type Id = number;`), to read a member's type through them.
    size_t at = 0;
    while ((at = src_.find("export type ", at)) != std::string::npos) {
      at += 12;
      size_t eq = src_.find('=', at), end = src_.find(';', at);
      if (eq == std::string::npos || end == std::string::npos || eq > end) continue;
      aliases_[strip(src_.substr(at, eq - at))] = strip(src_.substr(eq + 1, end - eq - 1));
    }
  }

  bool read() const { return !src_.empty(); }

  // The members of `export interface <name>` (those of the interface it extends first), nested object
  // types flattened as "outer.inner".
  Fields interface_fields(const std::string& name) const {
    Fields out;
    for (const char* after : {" {", " extends "}) {
      const size_t at = src_.find("export interface " + name + after);
      if (at == std::string::npos) continue;
      const size_t open = src_.find('{', at);
      if (std::string_view(after) == " extends ") {
        const size_t base = at + 17 + name.size() + 9;
        out = interface_fields(strip(src_.substr(base, open - base)));
      }
      members(body_at(open), "", out);
      return out;
    }
    return {{"(no interface " + name + ")", ""}};
  }

 private:
  // The text between the brace at `open` and its match.
  std::string body_at(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < src_.size(); ++i) {
      if (src_[i] == '{') ++depth;
      if (src_[i] == '}' && --depth == 0) return src_.substr(open + 1, i - open - 1);
    }
    return {};
  }

  void members(const std::string& body, const std::string& prefix, Fields& out) const {
    for (const auto& m : split_top(body, ';')) {
      const std::string member = strip(m);
      if (member.empty()) continue;
      const size_t colon = member.find(':');
      const std::string key = prefix + strip(member.substr(0, colon));
      std::string type = colon == std::string::npos ? "" : strip(member.substr(colon + 1));
      if (!type.empty() && type[0] == '{') {
        // An object type, possibly "{ ... } | null".
        int depth = 0;
        size_t close = 0;
        for (size_t i = 0; i < type.size(); ++i) {
          if (type[i] == '{') ++depth;
          if (type[i] == '}' && --depth == 0) {
            close = i;
            break;
          }
        }
        const std::string rest = strip(type.substr(close + 1));
        out.emplace_back(key, rest.empty() ? "object" : "object " + rest);
        members(type.substr(1, close - 1), key + ".", out);
      } else {
        out.emplace_back(key, normal(type));
      }
    }
  }

  // The type as the JSON value has it: aliases resolved, string literals as `string`, each alternative
  // once, `null` last.
  std::string normal(const std::string& type, int depth = 0) const {
    std::vector<std::string> alts;
    bool null = false;
    auto add = [&](const std::string& t) {
      if (t == "null")
        null = true;
      else if (std::find(alts.begin(), alts.end(), t) == alts.end())
        alts.push_back(t);
    };
    for (const auto& part : split_top(type, '|')) {
      std::string t = strip(part);
      if (t.size() > 2 && t.ends_with("[]")) {
        add(normal(t.substr(0, t.size() - 2), depth + 1) + "[]");
      } else if (!t.empty() && t[0] == '"') {
        add("string");
      } else if (auto a = aliases_.find(t); a != aliases_.end() && depth < 8) {
        for (const auto& alt : split_top(normal(a->second, depth + 1), '|')) add(strip(alt));
      } else {
        add(t);
      }
    }
    std::string out;
    for (const auto& a : alts) out += (out.empty() ? "" : " | ") + a;
    return null ? out + " | null" : out;
  }

  std::string src_;
  std::map<std::string, std::string> aliases_;
};

const TsRecords& records_ts() {
  static const TsRecords ts(fs::path(TB_SOURCE_DIR) / "apps/desktop/ui/src/shell/bridge/records.ts");
  return ts;
}

std::vector<std::string> json_keys(const Json& j, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) {
    out.push_back(prefix + k);
    if (v.is_object())
      for (auto& inner : json_keys(v, prefix + k + ".")) out.push_back(inner);
  }
  return out;
}

// ---- the database

class RecordTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-record-types-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto c = tb::db::open_database((dir_ / "library.db").string());
    ASSERT_TRUE(c.ok()) << c.error().full();
    conn_.emplace(std::move(c).value());
    ASSERT_TRUE(records_ts().read());
  }
  void TearDown() override {
    conn_.reset();
    fs::remove_all(dir_);
  }

  // The migrated table's columns: declared type, "| null" where NULL is allowed (a row id never is).
  Fields table(const std::string& name) {
    Fields out;
    auto st = conn_->prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + name +
                             "') ORDER BY cid");
    EXPECT_TRUE(st.ok());
    while (st.ok() && *st->step()) {
      const auto& r = st->row();
      std::string type(r.get_text(1));
      if (r.get_i64(2) == 0 && r.get_i64(3) == 0) type += " | null";
      out.emplace_back(std::string(r.get_text(0)), type);
    }
    return out;
  }

  fs::path dir_;
  std::optional<tb::db::Connection> conn_;
};

TEST_F(RecordTypes, EachRecordsListIsItsTableItsJsonAndItsInterfaceType) {
  struct Case {
    const char* record;
    RecordList list;
    const char* table;
    const char* ts;
    std::vector<Json> written;  // the record's JSON writers, on a record with every value empty
  };
  const Case cases[] = {
      {"Track",
       TB_RECORD_LIST(TB_TRACK_COLUMNS),
       "tracks",
       "Track",
       {tb::db::to_json(tb::db::Track{}), tb::db::to_json(std::vector<tb::db::Track>(1))[0]}},
      {"TransferRecord",
       TB_RECORD_LIST(TB_TRANSFER_COLUMNS),
       "transfers",
       "TransferRecord",
       {tb::db::to_json(tb::db::TransferRecord{}),
        tb::db::serialize_transfer_row({tb::db::TransferRecord{}})[0]}},
      {"WishlistEntry",
       TB_RECORD_LIST(TB_WISHLIST_COLUMNS),
       "wishlist",
       "WishlistRecord",
       {tb::db::to_json(tb::db::WishlistEntry{}), tb::db::serialize_wishlist({tb::db::WishlistEntry{}})[0]}},
      {"ChatMessage",
       TB_RECORD_LIST(TB_CHAT_COLUMNS),
       "chat_messages",
       "ChatMessage",
       {tb::db::to_json(tb::db::ChatMessage{}), tb::db::serialize_chat_message(tb::db::ChatMessage{}),
        tb::db::serialize_chat_messages({tb::db::ChatMessage{}})[0]}},
      {"SavedSearch",
       TB_RECORD_LIST(TB_SAVED_SEARCH_COLUMNS),
       "searches",
       "SavedSearch",
       {tb::db::to_json(tb::db::SavedSearch{}),
        tb::db::serialize_saved_searches({tb::db::SavedSearch{}})[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(table(c.table), c.list.sql);
    for (const auto& j : c.written) EXPECT_EQ(json_keys(j), c.list.names());
    EXPECT_EQ(records_ts().interface_fields(c.ts), c.list.ts);
  }
}

// The tag editor's reply: the tag columns of the track list, the picture itself where the track keeps
// its file's path. Its values differ from the members' types (an unread title is null), so keys only.
TEST(RecordTypesTags, TheMetadataReplyHasTheInterfacesTrackMetadataKeys) {
  std::vector<std::string> ts;
  for (const auto& [k, t] : records_ts().interface_fields("TrackMetadata")) ts.push_back(k);
  EXPECT_EQ(json_keys(tb::scan::to_json(tb::scan::TrackMetadata{})), ts);
}

// The wishlist edit's argument: the entry's columns the interface sends, under its own key names; the
// add command's are the criteria alone.
TEST(RecordTypesWishlist, TheEditArgumentsAreTheInterfacesEntryTypes) {
  Fields input, criteria;
#define TB_WISHLIST_INPUT_FIELD(name, type, role, key)                       \
  if (std::string_view(key) != "") input.emplace_back(key, ts_type<type>()); \
  if (std::string_view(#role) == "edit") criteria.emplace_back(key, ts_type<type>());
  TB_WISHLIST_COLUMNS(TB_WISHLIST_INPUT_FIELD)
#undef TB_WISHLIST_INPUT_FIELD
  EXPECT_EQ(records_ts().interface_fields("WishlistEntryInput"), criteria);
  // The full entry extends the criteria, so its own members come after theirs.
  auto sorted = [](Fields f) {
    std::sort(f.begin(), f.end());
    return f;
  };
  EXPECT_EQ(sorted(records_ts().interface_fields("WishlistEntry")), sorted(input));
}

// The settings list walked as get_config writes it: the secrets the page never sees left out, the
// optional section as an object or null.
Fields settings_fields() {
  Fields out;
  auto settings = [&](const auto& s, const std::string& prefix) {
    tb::config::for_each_setting(s, [&](const char* key, const auto& v, tb::config::Kept kept) {
      if (kept != tb::config::Kept::secret)
        out.emplace_back(prefix + key, ts_type<std::remove_cvref_t<decltype(v)>>());
      return true;
    });
  };
  const tb::config::AppConfig c;
  settings(c, "");
  tb::config::for_each_section(c, [&](const char* name, const auto& section, const char*) {
    using S = std::remove_cvref_t<decltype(section)>;
    if constexpr (Optional<S>::value) {
      out.emplace_back(name, "object | null");
      settings(typename Optional<S>::type{}, std::string(name) + ".");
    } else {
      out.emplace_back(name, "object");
      settings(section, std::string(name) + ".");
    }
  });
  return out;
}

TEST_F(RecordTypes, TheSettingsListIsGetConfigsJsonAndTheInterfacesAppConfig) {
  const Fields list = settings_fields();
  std::vector<std::string> keys;
  for (const auto& [k, t] : list) keys.push_back(k);
  tb::config::AppConfig c;
  c.external_slskd = tb::config::ExternalSlskd{};  // present, so its keys are written
  auto j = tb::app::config_to_json(c);
  ASSERT_TRUE(j.ok()) << j.error().full();
  EXPECT_EQ(json_keys(*j), keys);
  EXPECT_EQ(records_ts().interface_fields("AppConfig"), list);
}

// The reader of records.ts itself: nested objects, aliases, literal unions, arrays and comments.
TEST(RecordTypesReader, ReadsMembersAsTheirJsonValues) {
  const fs::path file = fs::temp_directory_path() / ("tb-records-" + std::to_string(::getpid()) + ".ts");
  std::ofstream(file) << R"(export type Id = number;
export type Kind = "a" | "b";
export interface Other { x: number }
export interface Probe extends Other {
  id: Id; // the row id
  /** several
      lines */
  kind: Kind | string;
  when: Id | null;
  tags: string[];
  inner: { a: boolean; b: Kind[] | null } | null;
  outer: {
    deep: number;
  };
}
)";
  TsRecords ts(file);
  fs::remove(file);
  EXPECT_EQ(ts.interface_fields("Probe"), (Fields{{"x", "number"},
                                                  {"id", "number"},
                                                  {"kind", "string"},
                                                  {"when", "number | null"},
                                                  {"tags", "string[]"},
                                                  {"inner", "object | null"},
                                                  {"inner.a", "boolean"},
                                                  {"inner.b", "string[] | null"},
                                                  {"outer", "object"},
                                                  {"outer.deep", "number"}}));
  EXPECT_EQ(ts.interface_fields("Missing"), (Fields{{"(no interface Missing)", ""}}));
}

}  // namespace
