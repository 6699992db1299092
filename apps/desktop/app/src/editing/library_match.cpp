// Library match for search results: one boolean per (title, artist) entry, whether the library already
// holds that song. Reads only.
#include "tb/core/db/library_match.hpp"
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/state.hpp"

namespace tb::app {

struct SlskFileMatch {
  db::TitleQuery query;
};

template <>
struct RecordReader<SlskFileMatch> {
  // `title` a text, required; `artist` a text, missing or null for none; other keys ignored.
  static Result<SlskFileMatch> read(const Json& v) {
    if (!v.is_object()) return Error("invalid type: expected struct SlskFileMatch");
    SlskFileMatch m;
    auto title = v.find("title");
    if (title == v.end()) return Error("missing field `title`");
    if (!title->is_string()) return Error("invalid type for `title`: expected a string");
    m.query.title = title->get<std::string>();
    auto artist = v.find("artist");
    if (artist != v.end() && !artist->is_null()) {
      if (!artist->is_string()) return Error("invalid type for `artist`: expected a string");
      m.query.artist = artist->get<std::string>();
    }
    return m;
  }
};

namespace {

Result<std::vector<bool>> library_match_batch(AppState& st, const std::vector<SlskFileMatch>& files) {
  std::vector<db::TitleQuery> queries;
  queries.reserve(files.size());
  for (const auto& f : files) queries.push_back(f.query);
  auto conn = st.db.lock();
  return db::match_titles(*conn, queries);
}

}  // namespace

std::span<const Command> editing_match_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<library_match_batch>("library_match_batch", Exec::Sync, Owner::editing, State{},
                                   RecordList<SlskFileMatch>{"files"}),
  };
  return k;
}

}  // namespace tb::app
