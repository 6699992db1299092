// The lock order of AppState's members (see state.hpp), checked by Guarded in debug and sanitizer builds.
#pragma once

#include "tb/app/guarded.hpp"

namespace tb::app {

// The lock order, outermost first. A new member takes a level between the members it is locked inside
// and the ones it takes while held; the gaps leave room for that.
namespace lock_rank {
inline constexpr LockRank player{10, "player"};
inline constexpr LockRank lastfm{20, "lastfm"};
inline constexpr LockRank parties{30, "parties"};
inline constexpr LockRank now_playing{40, "now_playing"};
inline constexpr LockRank db{50, "db"};
inline constexpr LockRank watcher{60, "watcher"};
inline constexpr LockRank undo_journal{70, "undo_journal"};
inline constexpr LockRank undo_roots{72, "undo_roots"};
inline constexpr LockRank unsettled_run{75, "unsettled_run"};
inline constexpr LockRank sidecar{80, "sidecar"};
inline constexpr LockRank room_share_last_post{90, "room_share_last_post"};
inline constexpr LockRank search_cancels{100, "search_cancels"};
inline constexpr LockRank peer_seen{110, "peer_seen"};
inline constexpr LockRank config{250, "config"};
}  // namespace lock_rank

}  // namespace tb::app
