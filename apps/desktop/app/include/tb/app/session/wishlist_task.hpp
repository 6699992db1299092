// The wishlist task: while a daemon session runs, it searches the network for every enabled wishlist
// entry in passes, picks the best audio file that meets the entry's criteria, and downloads it unless the
// library holds the track or the file is already on its way or downloaded; each download is told to the
// interface as "wishlist://hit". A file already in the download folder (where the daemon would write it)
// counts as downloaded, so clearing the finished downloads does not bring it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/core/db/wishlist.hpp"
#include "tb/slsk/search.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct WishlistTiming {
  std::chrono::milliseconds entry_pause{5'000};   // after every entry, the last one included
  std::chrono::milliseconds pass_pause{900'000};  // between the end of a pass and the next
  std::chrono::milliseconds login_look{2'000};    // between looks for the daemon's login (60 at most)
  slsk::SearchTiming search{};
};

// The task of daemon session `session`: runs until the session is over (its daemon stopped, or another
// session's stored, whose own task then takes over). Blocks its thread for its whole life. Pushes its
// hits through `emit`.
//
// A pass begins once the daemon reports its Soulseek login (the login watcher's bounded wait; a pass
// whose wait runs out is skipped). A search the daemon refused or that failed leaves its entry unmarked,
// to be searched at the next pass, and its cause is logged once a pass; one refused because the daemon
// lost its login waits for the login again and is tried once more.
void wishlist_task(shell::App& app, uint64_t session);
void run_wishlist(AppState& st, uint64_t session, const WishlistTiming& timing = {});
// Adds the task to every later daemon session (the set-up's step).
void install_wishlist_task(AppState& st);

// The file a pass would download for `entry` from these results, if any: among audio files (the
// scanner's extensions and the lossless ones) meeting the criteria, the highest score (bit rate × 1000
// plus size in KiB), the first one met on a tie.
struct WishlistPick {
  std::string username;
  std::string filename;
  uint64_t size = 0;
  uint64_t score = 0;
};
std::optional<WishlistPick> pick_wishlist_file(const db::WishlistEntry& entry,
                                               const std::vector<slsk::SearchResult>& results);

// "lossless, ≥320 kbps, ≥5 MB, ≤10 MB" of the criteria the entry has, or "best available".
std::string wishlist_criteria_text(const db::WishlistEntry& entry);

}  // namespace tb::app
