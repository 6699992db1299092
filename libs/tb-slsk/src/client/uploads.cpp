/*
 * Cancels one upload with a DELETE addressed by user and transfer id, both encoded as path
 * segments; the reply's body is ignored.
 */
#include "tb/slsk/uploads.hpp"

namespace tb::slsk {

tb::Result<void> cancel_upload(const SlskdClient& c, const std::string& user, const std::string& id) {
  auto r =
      slskd_request(c, Method::Delete,
                    "/api/v0/transfers/uploads/" + encode_path_segment(user) + "/" + encode_path_segment(id));
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace tb::slsk
