// Network searches and download requests, asked of the daemon: a search from its random id to the
// peers' responses (with a cancel flag and a deadline), and the queuing of files from one peer.
//
// Runs in the caller's thread and keeps nothing between calls. The daemon admits one search start and
// two enqueues at a time and answers 429 beyond; those two requests wait briefly and try again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/slsk/client.hpp"

namespace tb::slsk {

struct SearchFile {
  std::string filename;  // the full path on the peer; the key of a later download
  std::uint64_t size = 0;
  std::optional<std::uint32_t> bit_rate;  // kbit/s ("bitRate")
  std::optional<std::uint32_t> length;    // seconds
};

struct SearchResult {
  std::string username;
  std::uint64_t upload_speed = 0;  // "uploadSpeed"
  bool has_free_upload_slot = false;
  std::vector<SearchFile> files;  // in the daemon's order
};

// One file asked for from a peer.
struct DownloadRequest {
  std::string filename;
  std::uint64_t size = 0;
};

// What a poll of a search answered.
struct SearchPoll {
  std::string state;   // "" when missing or not a string
  bool ended = false;  // "endedAt" is present: the daemon has saved the responses
  std::vector<SearchResult> responses;
  // The reader's message for the first response that could not be read (the list is then unusable).
  std::optional<std::string> responses_error;
  std::size_t skipped = 0;  // responses dropped for a negative number (a peer's bad data)
  // How many peers and files the daemon has heard from so far ("responseCount", "fileCount"); the
  // responses themselves come only once it has ended the search.
  std::uint64_t response_count = 0;
  std::uint64_t file_count = 0;
};

// Told after each poll of a running search: the responses and files heard of so far.
using SearchProgress = std::function<void(std::uint64_t responses, std::uint64_t files)>;

// Reads a poll answer in one pass. Fails (nullopt) when the body is not JSON.
std::optional<SearchPoll> parse_search_poll(std::string_view body);

struct SearchTiming {
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds deadline{30'000};
  // After the deadline's stop, how long the daemon has to end the search and save its responses.
  std::chrono::milliseconds end_grace{15'000};
};

// The "searchTimeout" sent with every search: the daemon's silence, in ms, after the last response.
inline constexpr int kSearchSilenceMs = 3000;

// A random version-4 UUID in lower-case text; Config when the system's random source fails.
tb::Result<std::string> new_search_id();

// POST /api/v0/searches {"id","searchText","responseLimit"}. A failure status is SearchFailed with the
// request layer's text; a 2xx body that is not JSON fails with Api "invalid JSON from search endpoint: …".
tb::Result<void> start_search(const SlskdClient& c, const std::string& id, const std::string& query,
                              std::uint32_t response_limit);

// Polls the search (at once, then `poll_interval` after each answer) until the daemon has ended it,
// and answers its responses. At the deadline the daemon's search is stopped and what it gathered is
// answered once the daemon has saved it. Fails with SearchFailed "search ended in state '…'", "search
// cancelled" (the flag was seen set: the daemon's search is then stopped and deleted), Timeout (the
// stopped search still not ended `end_grace` after the deadline), Api "malformed search responses: …",
// or a request's error.
tb::Result<std::vector<SearchResult>> collect_search_responses(const SlskdClient& c, const std::string& id,
                                                               const std::atomic<bool>* cancel,
                                                               SearchTiming timing = {},
                                                               const SearchProgress& progress = {});

// new_search_id, start_search, collect_search_responses without a cancel flag.
tb::Result<std::vector<SearchResult>> run_search(const SlskdClient& c, const std::string& query,
                                                 std::uint32_t response_limit, SearchTiming timing = {});

// POST /api/v0/transfers/downloads/{user} with [{"filename","size"}…]: {"enqueued": n}. An empty list
// is not sent (the daemon refuses it) and answers 0. Fails with Api
// "slskd rejected all <n> file(s) (no free slot or not shared)" when nothing was queued.
tb::Result<Json> enqueue_downloads(const SlskdClient& c, const std::string& user,
                                   const std::vector<DownloadRequest>& files);

}  // namespace tb::slsk
