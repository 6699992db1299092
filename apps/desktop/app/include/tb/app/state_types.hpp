// Member types of AppState owned by other subsystems. Until a subsystem lands, its type here is the least
// the set-up needs (an empty record); the subsystem then replaces its line with an alias of its own type
// (or an include of its header) and fills the member. Nothing here does any work of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <map>

#include "tb/core/config/config.hpp"
#include "tb/core/files/organize.hpp"
#include "tb/core/scan/watcher.hpp"
#include "tb/player/controller.hpp"
#include "tb/player/eq.hpp"

namespace tb::app {

// The live settings record.
using AppConfig = config::AppConfig;

// The player controller and one play-queue entry.
using PlayerController = player::PlayerController;
using QueueTrack = player::QueueTrack;

// The file-system watcher over the music folders.
using LibraryWatcher = scan::LibraryWatcher;

// The listening parties by room; replaced by the parties subsystem's registry. The fields here are the
// ones the player monitor reads and counts.
struct RoomParty {
  std::string party_id;
  bool is_host = false;
};
struct PartyState {
  bool playing = false;
};
struct PartyRegistry {
  uint32_t sync_ticks = 0;                    // raised by one every monitor tick, wrapping
  std::map<std::string, RoomParty> rooms;     // room name -> the party in it
  std::map<std::string, PartyState> parties;  // party id -> its state
};

// One organiser move (the undo journal holds them with from/to swapped).
using OrganizeChange = files::OrganizeChange;

}  // namespace tb::app
