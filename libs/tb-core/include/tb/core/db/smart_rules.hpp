// Smart-playlist rules: the stored rule set (`rules_json` of `playlists`), its reading and its
// compilation into one statement over `tracks`. Rules that cannot become a condition are dropped
// silently; only text that cannot be read as a rule set is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/core/db/compiled_query.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db {

struct Rule {
  std::string field;
  std::string op;     // "contains", "equals", "gt", "lt"
  std::string value;  // as typed, also for numbers, dates and yes/no
};

struct RulesV2 {
  std::optional<std::string> match;  // exactly "any" joins with OR; anything else with AND
  std::vector<Rule> rules;
};

// Reads the stored text (NULL reads as "[]"): an object {"match","rules"}, a two-element array
// [match, rules], or a bare array of rules (match "all"). Each rule is an object with exactly "field",
// "op" and "value", or an array of three strings. Fails with the bare-list reading's message.
Result<RulesV2> parse_rules_json(const std::optional<std::string>& text);

// Compiles the rules; none when no rule yields a condition (then no statement is run). `now` gives the
// current Unix seconds and is asked once per relative-date rule. On `date_added` and `last_played` a
// count of days ("30d") compares with the time that many days ago: "lt" selects what is older, every
// other operator what is newer (never-played tracks are left out either way); a calendar date
// ("2024-01-01", local time) selects with "gt" what comes after that day, with "lt" what comes before
// it and with "equals" the day itself.

std::optional<CompiledQuery> compile_rules(const RulesV2& rules, const std::function<int64_t()>& now);

// The check made when a rule set is saved: a rule on a number, date or yes/no field whose value
// cannot be read fails with a text naming the rule (1-based), its field and the value. Text that is not
// a rule set at all passes (it is stored as given and fails when the playlist is read).
Status check_rule_values(std::string_view rules_json);

// The tracks of a playlist: a plain one's entries in position order (all of them), a smart one's
// matching tracks by title (NOCASE) then artist, at most `limit`. Fails with "playlist {id} not found";
// contexts "querying playlist", "parsing smart playlist rules", "preparing/querying/collecting playlist
// tracks" and "preparing smart playlist query", "querying smart playlist tracks", "collecting smart
// playlist tracks". Read-only; the caller holds the database lock.
Result<std::vector<Track>> playlist_tracks_query(Connection& c, int64_t playlist_id, uint32_t limit);

}  // namespace tb::db
