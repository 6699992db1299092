// The event channel to the page: named events with JSON payloads, pushed to every web view. Callable from
// any thread; takes no lock of the application state and never blocks on the page. A failed push is
// returned to the pusher, who normally ignores it; events are never retried.
#pragma once

#include <string_view>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

namespace event {
inline constexpr std::string_view kPlayer = "player://event";
inline constexpr std::string_view kLibraryChanged = "library://changed";
inline constexpr std::string_view kScanProgress = "scan://progress";
inline constexpr std::string_view kScanDone = "scan://done";
inline constexpr std::string_view kSlskStatus = "slsk://status";
inline constexpr std::string_view kTransferUpdate = "transfer://update";
inline constexpr std::string_view kWishlistHit = "wishlist://hit";
inline constexpr std::string_view kPartyUpdate = "party://update";
inline constexpr std::string_view kLastfmStatus = "lastfm://status";
inline constexpr std::string_view kChatMessage = "chat://message";
inline constexpr std::string_view kChatRooms = "chat://rooms";
// After every successful save of the settings, whoever saved them: every open page reads them again.
inline constexpr std::string_view kConfigChanged = "config://changed";
// After a command changed a playlist or the list of playlists: every open page reads the list again.
inline constexpr std::string_view kPlaylistsChanged = "playlists://changed";
// A running search under a page's key: {"searchKey", "responses", "files"} heard of so far.
inline constexpr std::string_view kSearchProgress = "slsk://search";
}  // namespace event

// Pushes `name` with a null payload (library://changed, chat://rooms, config://changed,
// playlists://changed).
inline Status emit(shell::App& app, std::string_view name) {
  return app.emit(name, Json(nullptr));
}
// Pushes `name` with a JSON payload built by the caller (records through their JSON form).
inline Status emit(shell::App& app, std::string_view name, const Json& payload) {
  return app.emit(name, payload);
}

}  // namespace tb::app
