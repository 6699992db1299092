// The wishlist task. Each daemon session runs one: a pass over the enabled entries, newest first, one
// search at a time with a pause after each, then a long pause before the next pass. A pass waits for the
// daemon's login first: until then the daemon refuses every search.
#include "tb/app/session/wishlist_task.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "tb/app/command.hpp"
#include "tb/app/events.hpp"
#include "tb/app/session/event_stream.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/login_watch.hpp"
#include "tb/app/soulseek/downloads.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/core/scan/scanner.hpp"

namespace tb::app {

namespace {

constexpr uint32_t kResponseLimit = 50;
constexpr std::string_view kLogTarget = "tambrel_lib::session";

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string_view leaf_of(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The text after the last "." of the whole remote path (the whole path when it has none).
std::string_view extension_of(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

bool lossless_extension(std::string_view ext) {
  const std::string up = upper_ascii(std::string(ext));
  for (const char* e : {"FLAC", "ALAC", "AIFF", "WAV", "APE", "WV"})
    if (up == e) return true;
  return false;
}

// Only sound files are worth a pick: sized by bytes, a video or an archive would beat every song.
bool audio_file(std::string_view path) {
  return scan::is_audio_file(std::string(leaf_of(path))) || lossless_extension(extension_of(path));
}

// Sleeps `d`, ending early (false) once the session is over: its daemon stopped or another one stored.
bool pause(AppState& st, uint64_t session, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return session_current(st, session);
    const auto step = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1));
    if (!session_sleep(
            st, session,
            std::chrono::duration_cast<std::chrono::milliseconds>(step) + std::chrono::milliseconds(1)))
      return false;
  }
}

void mark(AppState& st, int64_t id, bool hit) {
  (void)db::mark_wishlist_checked(*st.db.lock(), id, hit);  // a failed mark only leaves the old times
}

// Whether the pick is already on its way or downloaded (by the place it would land: a history row, or a
// file in the download folder, which outlives the row that "Clear finished" deletes), or the library holds
// the track. The rows and the library are read under one hold of the database lock.
struct Held {
  bool transfer = false;
  bool library = false;
};
Held already_held(AppState& st, const db::WishlistEntry& e, const WishlistPick& pick) {
  Held h;
  const std::filesystem::path download_dir = st.config.lock()->download_dir;
  h.transfer = !download_dir.empty() && download_folder_holds(download_dir, pick.filename);
  const std::string place = download_landing_key(pick.filename);
  auto conn = st.db.lock();
  if (auto rows = db::transfer_list_query(*conn); rows.ok() && !h.transfer) {
    for (const auto& r : *rows) {
      const bool live =
          r.state == "queued" || r.state == "downloading" || r.state == "paused" || r.state == "completed";
      if (live && download_landing_key(r.filename) == place) {
        h.transfer = true;
        break;
      }
    }
  }
  if (auto has = db::library_has_track(*conn, e.title, e.artist); has.ok()) h.library = *has;
  return h;
}

// What one entry's search came to.
enum class Searched { Done, Failed, LoginLost };

// The causes of failed searches already logged in this pass: each is logged once.
using LoggedCauses = std::unordered_set<std::string>;

Searched entry_steps(AppState& st, const slsk::SlskdClient& client, const db::WishlistEntry& e,
                     const WishlistTiming& timing, LoggedCauses& logged) {
  const std::string query = e.artist && !e.artist->empty() ? *e.artist + " " + e.title : e.title;
  auto results = slsk::run_search(client, query, kResponseLimit, timing.search);
  if (!results) {
    // Refused or failed, the search says nothing about the entry: it stays unmarked for the next pass.
    const std::string cause = results.error().full();
    if (logged.insert(cause).second)
      log::warn(kLogTarget, "wishlist search for \"" + query + "\" failed: " + cause);
    return daemon_logged_in(client) ? Searched::Failed : Searched::LoginLost;
  }
  auto pick = pick_wishlist_file(e, *results);
  if (!pick) {
    mark(st, e.id, false);
    return Searched::Done;
  }
  const Held held = already_held(st, e, *pick);
  // Downloaded before (the download folder usually lies outside the library): a hit, not a new download.
  if (held.transfer || held.library) {
    mark(st, e.id, held.transfer);
    return Searched::Done;
  }
  if (!slsk::enqueue_downloads(client, pick->username, {{pick->filename, pick->size}})) return Searched::Done;
  {
    db::TransferRecord row;
    row.username = pick->username;
    row.filename = pick->filename;
    row.size_bytes = pick->size;
    row.state = "queued";
    auto conn = st.db.lock();
    (void)db::forget_transfer_removed(*conn, row.username, row.filename);  // asked for anew
    (void)db::upsert_transfer(*conn, row);
  }
  mark(st, e.id, true);
  Json hit = Json::object();
  hit["criteria"] = wishlist_criteria_text(e);
  hit["filename"] = pick->filename;
  hit["title"] = e.title;
  hit["username"] = pick->username;
  st.wiring.emit(event::kWishlistHit, hit);
  return Searched::Done;
}

// One pass over the enabled entries with the client of its start. False once the session is over.
bool run_pass(AppState& st, uint64_t session, const WishlistTiming& timing) {
  std::optional<slsk::SlskdClient> client = session_client(st, session);
  if (!client) return false;
  std::vector<db::WishlistEntry> entries;
  if (auto list = db::wishlist_query(*st.db.lock()); list.ok()) entries = std::move(list).value();
  LoggedCauses logged;
  for (const auto& e : entries) {
    if (!e.enabled) continue;
    // The session is over (a later one's task works on the same entries): this one ends.
    if (!session_current(st, session)) return false;
    if (entry_steps(st, *client, e, timing, logged) == Searched::LoginLost) {
      // The daemon lost its server login meanwhile: the pass waits for it again and tries the entry
      // once more; without a login the rest of the pass waits for the next one.
      if (!await_daemon_login(st, session, timing.login_look)) return session_current(st, session);
      (void)entry_steps(st, *client, e, timing, logged);
    }
    if (!pause(st, session, timing.entry_pause)) return false;
  }
  return true;
}

}  // namespace

std::optional<WishlistPick> pick_wishlist_file(const db::WishlistEntry& e,
                                               const std::vector<slsk::SearchResult>& results) {
  std::optional<WishlistPick> best;
  for (const auto& r : results) {
    for (const auto& f : r.files) {
      if (!audio_file(f.filename)) continue;
      if (e.lossless_only && !lossless_extension(extension_of(f.filename))) continue;
      const uint64_t rate = f.bit_rate.value_or(0);
      if (e.min_bitrate && rate < *e.min_bitrate) continue;
      if (e.min_size && f.size < *e.min_size) continue;
      if (e.max_size && f.size > *e.max_size) continue;
      const uint64_t score = rate * 1000 + f.size / 1024;
      if (!best || score > best->score) best = WishlistPick{r.username, f.filename, f.size, score};
    }
  }
  return best;
}

std::string wishlist_criteria_text(const db::WishlistEntry& e) {
  std::vector<std::string> parts;
  if (e.lossless_only) parts.push_back("lossless");
  if (e.min_bitrate) parts.push_back("≥" + std::to_string(*e.min_bitrate) + " kbps");
  if (e.min_size) parts.push_back("≥" + std::to_string(*e.min_size / 1'048'576) + " MB");
  if (e.max_size) parts.push_back("≤" + std::to_string(*e.max_size / 1'048'576) + " MB");
  if (parts.empty()) return "best available";
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

void run_wishlist(AppState& st, uint64_t session, const WishlistTiming& timing) {
  for (;;) {
    if (!session_client(st, session)) return;
    // The daemon answers its health check before it has logged in to the Soulseek server, and refuses
    // every search until then: a pass begins at the login.
    if (await_daemon_login(st, session, timing.login_look)) {
      if (!run_pass(st, session, timing)) return;
    } else {
      if (!session_current(st, session)) return;
      log::warn(kLogTarget, "wishlist pass skipped: the daemon has not logged in to the Soulseek server");
    }
    if (!pause(st, session, timing.pass_pause)) return;
  }
}

void install_wishlist_task(AppState& st) {
  add_session_task(st, SessionTask{"wishlist", "tb-slsk-wish",
                                   [](shell::App& app, uint64_t session) { wishlist_task(app, session); }});
}

void wishlist_task(shell::App& app, uint64_t session) {
  auto st = require_state(app, "wishlist_task");
  if (!st) return;
  run_wishlist(**st, session);
}

}  // namespace tb::app
