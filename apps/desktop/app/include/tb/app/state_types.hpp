// Member types of AppState owned by other subsystems. Until a subsystem lands, its type here is the least
// the set-up needs (an empty record); the subsystem then replaces its line with an alias of its own type
// (or an include of its header) and fills the member. Nothing here does any work of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tb/core/config/config.hpp"

namespace tb::app {

// The live settings record.
using AppConfig = config::AppConfig;

// The player controller and one play-queue entry; replaced by the player library's types.
struct PlayerController {};
struct QueueTrack {};

// The file-system watcher over the music folders; replaced by the scanning library's watcher.
struct LibraryWatcher {};

// The listening parties by room; replaced by the parties subsystem's registry.
struct PartyRegistry {};

// One organiser move (the undo journal holds them with from/to swapped); replaced by the editing
// subsystem's record.
struct OrganizeChange {};

}  // namespace tb::app
