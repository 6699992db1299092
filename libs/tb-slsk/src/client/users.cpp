/*
 * Passes on the daemon's browse answer for one user as JSON, under the caller's own timeout.
 */
#include "tb/slsk/users.hpp"

namespace tb::slsk {

tb::Result<Json> browse_user(const SlskdClient& c, const std::string& user,
                             std::chrono::milliseconds timeout) {
  return get_json(c, "/api/v0/users/" + encode_path_segment(user) + "/browse", timeout);
}

}  // namespace tb::slsk
