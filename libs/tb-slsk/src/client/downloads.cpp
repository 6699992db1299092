/*
 * Removes downloads from the daemon's list: one of them, by polling until its state shows it has
 * ended, or all completed ones with a single request.
 */
#include "tb/slsk/downloads.hpp"

#include <thread>

#include "tb/slsk/calls.hpp"

namespace tb::slsk {

tb::Result<void> remove_download_when_ended(const SlskdClient& c, const std::string& user,
                                            const std::string& id, std::chrono::milliseconds wait) {
  const std::string path =
      "/api/v0/transfers/downloads/" + encode_path_segment(user) + "/" + encode_path_segment(id);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto j = get_json(c, path);
    if (!j) {
      // Already gone is the wanted outcome, so it counts as success.
      if (error_status(j.error()) == 404) return {};
      return std::move(j).error();
    }
    auto st = j->find("state");
    // A substring test, so "Completed, Succeeded" matches too. A missing or non-text state counts
    // as still running.
    if (st != j->end() && st->is_string() && st->get<std::string>().find("Completed") != std::string::npos)
      break;
    // Checked after the poll, so even a zero wait asks once.
    if (std::chrono::steady_clock::now() >= deadline) return timeout_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return remove_download(c, user, id);
}

tb::Result<void> remove_completed_downloads(const SlskdClient& c, std::chrono::milliseconds timeout) {
  auto r =
      slskd_request(c, Method::Delete, "/api/v0/transfers/downloads/all/completed", std::nullopt, timeout);
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace tb::slsk
