#include "tb/core/db/track.hpp"

#include <type_traits>

#include "column_io.hpp"

namespace tb::db {

using detail::bind_column;
using detail::read_column;

const std::vector<std::string>& new_track_columns() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const NewTrack none;
    for_each_column(none, [&](const char* name, const auto&) {
      out.emplace_back(name);
      return true;
    });
    return out;
  }();
  return names;
}

TrackColumnMap track_column_map(const Row& r) {
  TrackColumnMap map;
  size_t k = 0;
  const Track none;
  // One Row for every lookup, so its hint carries from name to name as in a by-name read of a row.
  for_each_column(none, [&](const char* name, const auto&) {
    auto i = r.index_of(name);
    map.at[k++] = i.ok() ? *i : -1;
    return true;
  });
  return map;
}

Status read_track(const Row& r, const TrackColumnMap& map, Track& out) {
  size_t k = 0;
  Status failed;
  for_each_column(out, [&](const char* name, auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    const int i = map.at[k++];
    if (i < 0) {
      failed = r.index_of(name).error();  // the missing column's own message
      return false;
    }
    auto v = read_column<T>(r, i);
    if (!v.ok()) {
      failed = std::move(v).error();
      return false;
    }
    member = std::move(v).value();
    return true;
  });
  return failed;
}

Result<Track> track_from_row(const Row& r) {
  Track t;
  TB_TRY(read_track(r, track_column_map(r), t));
  return t;
}

Status bind_new_track(Statement& st, const NewTrack& t, int first) {
  int i = first - 1;
  Status s;
  for_each_column(t, [&](const char*, const auto& member) {
    s = bind_column(st, ++i, member);
    return s.ok();
  });
  return s;
}

Json to_json(const Track& t) {
  // The column names are the record's member names, so no two are equal: each key is appended in
  // place, without the search of the keys already written that setting a key by name makes.
#define TB_COUNT_COLUMN(name, type, source) +1
  constexpr size_t kColumns = 0 TB_TRACK_COLUMNS(TB_COUNT_COLUMN);
#undef TB_COUNT_COLUMN
  Json j = Json::object();
  auto& keys = j.get_ref<Json::object_t&>();
  keys.reserve(kColumns);
  for_each_column(t, [&](const char* name, const auto& member) {
    keys.emplace_back(name, json::value(member));
    return true;
  });
  return j;
}

Json to_json(const std::vector<Track>& tracks) {
  return json::array_of(tracks);
}

}  // namespace tb::db
