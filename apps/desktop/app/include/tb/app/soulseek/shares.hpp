// Shared files: another user's whole share as the daemon lists it, and the user's own share folders
// read from the disk in the outline the browse view reads ({directories, files, name}).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

// Folders deeper than this are listed with empty lists; at most this many entries of one folder are
// taken, in the order the system lists them.
inline constexpr uint32_t kShareDepthLimit = 5;
inline constexpr uint32_t kShareFolderEntries = 2000;

// The daemon's browse answer for `username`, read by read_browse_listing; a successful browse stamps
// the user as seen.
Result<Json> browse_user(AppState& st, const std::string& username);

// A peer's share listing as the page reads it: {"directories": [{"name", "files": [{"filename", "size",
// "bitRate"?, "length"?}]}]}. A folder without a text name, or a file without a text name and a whole
// non-negative size, is left out; an optional number that does not fit is dropped. An answer that is no
// object or has no list of folders fails with a plain error.
Result<Json> read_browse_listing(const Json& answer);

// One folder's node: {"directories", "files", "name"}. Links are followed, except a folder link back
// into a folder the walk is inside (a loop). Nothing that resolves into a `kept` folder is listed (a
// share folder inside one is listed with empty lists). Never fails: what cannot be read is left out.
Json share_folder_tree(const std::filesystem::path& folder, uint32_t depth = 0,
                       const slsk::KeptOut& kept = slsk::KeptOut({}));

// {"directories": one node per configured share folder, in order, "files": []}, without the program's
// own folders (kept_out of the settings).
Json own_shares(AppState& st);

}  // namespace tb::app
