// AppState: the one record of shared mutable state, built by the setup hook, registered with the shell
// and reached by every command and background task. Each member has a lock of its own; there is no lock
// over the whole record.
//
// The members are grouped by the owner that fills them (the names of the README's owner table). The lock
// order is the `lock_rank` list of tb/app/lock_order.hpp: a member's lock may be taken only while every
// member lock the thread already holds comes earlier in that list (player before lastfm, parties and config;
// lastfm and db before config; `config` innermost). Debug and sanitizer builds check it and abort naming both
// locks (tb/app/guarded.hpp). No member lock is held across a network wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tb/app/guarded.hpp"
#include "tb/app/lastfm/session.hpp"
#include "tb/app/lock_order.hpp"
#include "tb/app/session/control.hpp"
#include "tb/app/sidecar.hpp"
#include "tb/app/state_types.hpp"
#include "tb/app/wiring.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/scan/moving_files.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

// The Soulseek client's members, kept together for the session that fills them.
struct SoulseekMembers {
  Guarded<std::unordered_map<std::string, int64_t>> room_share_last_post{
      lock_rank::room_share_last_post};  // room -> Unix ms of last post
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>> search_cancels{
      lock_rank::search_cancels};  // search key -> its cancel flag
  Guarded<std::unordered_map<std::string, uint64_t>> peer_seen{
      lock_rank::peer_seen};  // user -> Unix ms last seen
  SessionControl session;     // starts, session numbers, the tasks of every session (tb/app/session/)
  std::atomic<int64_t> synced_list_at{0};  // when the newest daemon list the history holds was read (Unix
                                           // ms); written under `db` by the transfer sync
};

// A run file of the organiser or a rename that could not be settled yet (tb/app/organizer.hpp): why, and
// the holds that keep every scan off the files it names until it is.
struct UnsettledRun {
  std::string why;  // empty: none
  std::vector<scan::MovingFiles::Hold> holds;
  bool told = false;  // the page has been told once
};

struct AppState {
  // core: settings, library, scans and the hooks between subsystems.
  Guarded<AppConfig> config;   // live settings; innermost lock
  Guarded<db::Connection> db;  // library.db; the scan thread takes it per batch
  Guarded<std::unique_ptr<LibraryWatcher>> watcher{lock_rank::watcher};  // null: no watcher
  std::atomic<bool> scanning{false};  // set while a library scan thread runs; atomics only, no lock
  scan::MovingFiles moving_files;     // files a rename is moving: the scan's clean-up keeps their rows
  Wiring wiring;                      // how subsystems reach one another (tb/app/wiring.hpp); no member lock

  // player
  Guarded<PlayerController> player;
  Guarded<std::optional<QueueTrack>> now_playing{lock_rank::now_playing};  // the monitor's last current entry

  // editing
  Guarded<std::vector<OrganizeChange>> undo_journal{lock_rank::undo_journal};  // last organiser run, swapped
  // Folders outside the music and download folders that moves of downloads went into (folders the user
  // chose): an undo that empties one leaves it standing.
  Guarded<std::vector<std::string>> undo_roots{lock_rank::undo_roots};
  Guarded<UnsettledRun> unsettled_run{lock_rank::unsettled_run};

  // daemon
  Guarded<std::optional<SidecarHandle>> sidecar{lock_rank::sidecar};  // the running Soulseek daemon

  // soulseek
  SoulseekMembers soulseek;

  // parties
  Guarded<PartyRegistry> parties{lock_rank::parties};

  // lastfm
  Guarded<std::optional<LastfmSession>> lastfm{lock_rank::lastfm};  // none: not connected to Last.fm

  AppState(AppConfig cfg, db::Connection conn, PlayerController player_controller);
};

// The registered state, or null before the setup hook has registered it.
std::shared_ptr<AppState> try_state(shell::App& app);

}  // namespace tb::app
