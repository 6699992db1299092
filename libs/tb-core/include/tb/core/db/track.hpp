// One row of `tracks` (Track, every column in column order) and what an importer hands to the upsert
// (NewTrack, the importer's and the tags' columns in column order, bound as ?1, ?2, ...). Both are
// expanded from the column list in track_columns.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track_columns.hpp"

namespace tb::db {

#define TB_TRACK_MEMBER(name, type, source) type name{};
#define TB_NEW_TRACK_MEMBER(name, type, source) \
  TB_TRACK_BY_SOURCE(source, , type name{};, type name{};, type name{};)

struct Track {
  TB_TRACK_COLUMNS(TB_TRACK_MEMBER)
  bool operator==(const Track&) const = default;
};

struct NewTrack {
  TB_TRACK_COLUMNS(TB_NEW_TRACK_MEMBER)
};

#undef TB_TRACK_MEMBER
#undef TB_NEW_TRACK_MEMBER

// Calls f(column name, member) for each column of the record in column order and stops at the first
// call that answers false; answers whether it went through. T is Track or NewTrack, const or not.
template <typename T, typename F>
bool for_each_column(T& t, F&& f) {
#define TB_TRACK_VISIT(name, type, source) \
  if (!f(#name, t.name)) return false;
#define TB_NEW_TRACK_VISIT(name, type, source)                                                         \
  TB_TRACK_BY_SOURCE(source, , TB_TRACK_VISIT(name, type, source), TB_TRACK_VISIT(name, type, source), \
                     TB_TRACK_VISIT(name, type, source))
  if constexpr (std::is_same_v<std::remove_const_t<T>, Track>) {
    TB_TRACK_COLUMNS(TB_TRACK_VISIT)
  } else {
    static_assert(std::is_same_v<std::remove_const_t<T>, NewTrack>);
    TB_TRACK_COLUMNS(TB_NEW_TRACK_VISIT)
  }
#undef TB_TRACK_VISIT
#undef TB_NEW_TRACK_VISIT
  return true;
}

// The column names of NewTrack in binding order (?1 is the first).
const std::vector<std::string>& new_track_columns();

// Reads every field by column name (any column order, extra columns allowed). Fails with the first
// conversion error, naming the column and the type found (a missing column, a negative count, ...).
Result<Track> track_from_row(const Row& row);

// Where each field of Track sits in a statement's rows: the names are the same for every row, so a
// list of many tracks looks them up once (as track_from_row would on every row) and reads the rest by
// position. -1 marks a column the statement lacks; reading it fails as track_from_row does.
struct TrackColumnMap {
#define TB_TRACK_COUNT_COLUMN(name, type, source) +1
  static constexpr size_t kCount = 0 TB_TRACK_COLUMNS(TB_TRACK_COUNT_COLUMN);
#undef TB_TRACK_COUNT_COLUMN
  std::array<int, kCount> at{};
};
TrackColumnMap track_column_map(const Row& row);

// Reads one row into `out` through the map, with track_from_row's rules and errors; on failure `out`
// holds the fields read before the failing one.
Status read_track(const Row& row, const TrackColumnMap& map, Track& out);

// Binds NewTrack's values as ?first, ?first+1, ... in field order (?1, ?2, ... by default); the unsigned
// 64-bit values as signed INTEGER.
Status bind_new_track(Statement& st, const NewTrack& t, int first = 1);

// One object, a key per column in column order, null for absent values, non-finite floats as null.
Json to_json(const Track& t);
Json to_json(const std::vector<Track>& tracks);

}  // namespace tb::db
