// The interactive network search (slsk_search, slsk_search_cancel): a search through the daemon that
// the interface can stop by the key it chose, its answer, and its place in the search history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/search.hpp"

namespace tb::app {

// The answer of a search: per response in the daemon's order {username, upload_speed, has_free_slot,
// files: [{filename, size, bitrate, length}]}, nothing filtered, merged or sorted.
Json search_answer(const std::vector<slsk::SearchResult>& results);

// Runs one search: registers `key`'s cancel flag while it runs (when given), polls the daemon until the
// search has ended, then stamps every responding peer, records the query and answers search_answer. A
// failure (cancellation included) records and stamps nothing.
Result<Json> network_search(AppState& st, const std::string& query, uint32_t limit,
                            const std::optional<std::string>& key, slsk::SearchTiming timing = {});

// Sets the cancel flag registered under `key`, if any; the search sees it before its next poll.
void cancel_network_search(AppState& st, const std::string& key);

}  // namespace tb::app
