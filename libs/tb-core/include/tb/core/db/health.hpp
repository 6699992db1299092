// The library health report: nine fixed checks over `tracks`, each listing at most 500 tracks, in a
// fixed order. Read-only; the caller holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct HealthIssue {
  std::string kind;   // the check's identifier, e.g. "missing_artist"
  std::string label;  // its heading, e.g. "Missing artist"
  int64_t track_id = 0;
  std::string title;
  std::optional<std::string> artist;  // as stored: absent, empty or a name
  std::string detail;
  // The track's own values, so that its row shows them as every other track list does.
  uint64_t duration_ms = 0;
  uint32_t rating = 0;  // 0 (none) to 5
  bool loved = false;
  std::optional<uint32_t> track_no;
};

// How many tracks one check flags in all, past the report's 500 rows.
struct HealthCount {
  std::string kind;
  std::string label;
  std::string detail;
  int64_t count = 0;
};

// The issues of check 1, then check 2, ... A failing check fails the whole report with the bare
// database error; nothing partial is returned.
Result<std::vector<HealthIssue>> library_health_report(Connection& c);

// Every check that flags a track, in check order, with the number of tracks it flags.
Result<std::vector<HealthCount>> library_health_counts(Connection& c);

Json to_json(const HealthIssue& h);
Json to_json(const HealthCount& h);
Json serialize_health_counts(const std::vector<HealthCount>& list);
Json serialize_health_issues(const std::vector<HealthIssue>& list);

}  // namespace tb::db
