// The JSON form of the settings that get_config answers: every key present (null for an absent value),
// in the record's field order, without the three secrets that never leave the backend (the Soulseek
// password, the Last.fm session key and the external daemon's API key).
#pragma once

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/config/config.hpp"

namespace tb::app {

// Fails with "path contains invalid UTF-8 characters" when any path is not valid UTF-8.
Result<Json> config_to_json(const config::AppConfig& c);

}  // namespace tb::app
