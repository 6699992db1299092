// Other users as the daemon sees them: their shared files.
#pragma once

#include <chrono>
#include <string>

#include "tb/base/json.hpp"
#include "tb/slsk/client.hpp"

namespace tb::slsk {

// The daemon gathers a whole share from the peer before it answers; a large one takes longer than the
// limit of an ordinary request.
inline constexpr std::chrono::milliseconds kBrowseTimeout{120'000};

// GET /api/v0/users/{user}/browse: the listing as the daemon wrote it (a flat list of folders whose
// `name` is the full remote path, files by their leaf name).
tb::Result<Json> browse_user(const SlskdClient& c, const std::string& user,
                             std::chrono::milliseconds timeout = kBrowseTimeout);

}  // namespace tb::slsk
