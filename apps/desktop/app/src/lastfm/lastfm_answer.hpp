// Reading a Last.fm answer, apart from the transport so that every status and body can be tested.
#pragma once

#include <string_view>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

// The JSON value when the status is 2xx and the value is not an object with "error"; else
// "last.fm error {code}: {message}"; a body that is not JSON fails with "invalid last.fm response".
Result<Json> lastfm_answer(long status, std::string_view body);

}  // namespace tb::app
