// AppState: the one record of shared mutable state, built by the setup hook, registered with the shell
// and reached by every command and background task. Each member has a lock of its own; there is no lock
// over the whole record.
//
// Lock order, where two members are held at once (every lock is a plain, non-reentrant mutex):
//   player  before  lastfm, parties, config
//   lastfm  before  config
//   db      before  config
// `config` is always the innermost. No member lock is held across a network wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tb/app/guarded.hpp"
#include "tb/app/lastfm_session.hpp"
#include "tb/app/sidecar.hpp"
#include "tb/app/state_types.hpp"
#include "tb/app/wiring.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState {
  Guarded<AppConfig> config;   // live settings; innermost lock
  Guarded<db::Connection> db;  // library.db; the scan thread holds it for a whole import
  Guarded<PlayerController> player;
  Guarded<std::optional<QueueTrack>> now_playing;    // what the player monitor last reported as current
  Guarded<std::unique_ptr<LibraryWatcher>> watcher;  // null: no watcher
  Guarded<std::optional<SidecarHandle>> sidecar;     // the running Soulseek daemon
  Guarded<std::optional<LastfmSession>> lastfm;      // none: not connected to Last.fm
  Guarded<PartyRegistry> parties;
  Guarded<std::unordered_map<std::string, int64_t>> room_share_last_post;  // room -> Unix ms of last post
  Guarded<std::vector<OrganizeChange>> undo_journal;  // last organiser run, from/to swapped
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>> search_cancels;
  Guarded<std::unordered_map<std::string, uint64_t>> peer_seen;  // user -> Unix ms last seen
  std::atomic<bool> scanning{false};  // set while a library scan thread runs; atomics only, no lock
  Wiring wiring;                      // how subsystems reach one another (tb/app/wiring.hpp); no member lock

  AppState(AppConfig cfg, db::Connection conn, PlayerController player_controller);
};

// The registered state, or null before the setup hook has registered it.
std::shared_ptr<AppState> try_state(shell::App& app);

}  // namespace tb::app
