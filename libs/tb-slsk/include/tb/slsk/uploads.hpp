// What other users download from the user's shares. The list is read with list_uploads (calls.hpp).
#pragma once

#include <string>

#include "tb/slsk/client.hpp"

namespace tb::slsk {

// DELETE /api/v0/transfers/uploads/{user}/{id}, both segments encoded, no body. Any 2xx succeeds.
tb::Result<void> cancel_upload(const SlskdClient& c, const std::string& user, const std::string& id);

}  // namespace tb::slsk
