// What other Soulseek peers can learn of this machine: the user name, the daemon's listening ports as
// its configuration file states them, and the sharing and upload limits. The daemon need not run.
#pragma once

#include "tb/app/state.hpp"
#include "tb/base/json.hpp"

namespace tb::app {

// {"keep_chat_history", "listen_port", "share_count", "sharing_paused", "upload_slots",
//  "upload_speed_limit_kbps", "username", "web_port"}; the ports are the file's texts, null when the
// file or the key is missing.
Json privacy_report(AppState& st);

}  // namespace tb::app
