#include "tb/core/db/library_match.hpp"

#include <unordered_map>

namespace tb::db {

namespace {

// SQLite's LOWER without ICU: the bytes A-Z become a-z, everything else stays.
void fold_ascii(std::string_view in, std::string& out) {
  out.assign(in);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

}  // namespace

Result<std::vector<bool>> match_titles(Connection& conn, const std::vector<TitleQuery>& queries) {
  std::vector<bool> out(queries.size(), false);
  if (queries.empty()) return out;
  const char* ctx = queries.front().artist ? "checking title/artist" : "checking title";

  // Folded title -> the queries asking for it, with their folded artists.
  struct Want {
    size_t index;
    std::optional<std::string> artist;
  };
  std::unordered_map<std::string, std::vector<Want>> wanted;
  wanted.reserve(queries.size());
  std::string key;
  for (size_t i = 0; i < queries.size(); ++i) {
    fold_ascii(queries[i].title, key);
    Want w{i, std::nullopt};
    if (queries[i].artist) {
      w.artist.emplace();
      fold_ascii(*queries[i].artist, *w.artist);
    }
    wanted[key].push_back(std::move(w));
  }

  auto run = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st, conn.prepare("SELECT title, artist FROM tracks"));
    size_t open = queries.size();
    std::string artist;
    for (;;) {
      TB_TRY_ASSIGN(bool more, st.step());
      if (!more || open == 0) return {};
      Row r = st.row();
      fold_ascii(r.get_text(0), key);
      auto it = wanted.find(key);
      if (it == wanted.end()) continue;
      const bool no_artist = r.type(1) == ValueType::Null;
      if (!no_artist) fold_ascii(r.get_text(1), artist);
      for (const Want& w : it->second) {
        if (out[w.index]) continue;
        if (!w.artist || no_artist || *w.artist == artist) {
          out[w.index] = true;
          --open;
        }
      }
    }
  };
  TB_TRY_CTX(run(), ctx);
  return out;
}

}  // namespace tb::db
