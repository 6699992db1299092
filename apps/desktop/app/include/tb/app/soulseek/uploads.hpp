// What other users download from the user's shares: the daemon's list as it stands, and a cancel.
// Uploads are not stored.
#pragma once

#include <string>

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

// The daemon's uploads in its order, each with the nine transfer keys.
Result<Json> upload_list(AppState& st);
// Cancels one upload at the daemon; the daemon judges an id it does not know.
Status cancel_upload(AppState& st, const std::string& username, const std::string& id);

}  // namespace tb::app
