// Member types of AppState owned by other subsystems. Until a subsystem lands, its type here is the least
// the set-up needs (an empty record); the subsystem then replaces its line with an alias of its own type
// (or an include of its header) and fills the member. Nothing here does any work of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tb/app/parties/registry.hpp"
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

// The listening parties by room: PartyRegistry, RoomParty and PartyState (tb/app/parties/registry.hpp).

// One organiser move (the undo journal holds them with from/to swapped).
using OrganizeChange = files::OrganizeChange;

}  // namespace tb::app
