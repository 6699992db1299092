// The monitor of one daemon session.
#include "tb/app/session/monitor.hpp"

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "error_text.hpp"
#include "tb/app/events.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/status.hpp"
#include "tb/app/session/transfer_sync.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/client.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::session";
using session_detail::error_text;

bool under_way(const slsk::Transfer& t) {
  return t.state.find("Completed") == std::string::npos;
}

// Whether `a` is the entry to keep over `b` (b listed first).
bool better(const slsk::Transfer& a, const slsk::Transfer& b) {
  if (under_way(a) != under_way(b)) return under_way(a);
  return b.bytes_transferred < a.bytes_transferred;
}

}  // namespace

std::vector<slsk::Transfer> cancel_duplicate_transfers(std::vector<slsk::Transfer> list,
                                                       const slsk::SlskdClient& client) {
  std::map<TransferKey, size_t> kept;  // key -> index into `list`
  std::vector<size_t> losers;
  for (size_t i = 0; i < list.size(); ++i) {
    auto [it, fresh] = kept.try_emplace({list[i].username, list[i].filename}, i);
    if (fresh) continue;
    if (better(list[i], list[it->second])) {
      losers.push_back(it->second);
      it->second = i;
    } else {
      losers.push_back(i);
    }
  }
  for (size_t i : losers) {
    const auto& t = list[i];
    if (!under_way(t)) continue;
    log::warn(kLogTarget, "cancelling duplicate transfer entry " + t.username + " / " + t.filename);
    (void)slsk::cancel_download(client, t.username, t.id);
  }
  std::vector<bool> keep(list.size(), false);
  for (const auto& [k, i] : kept) keep[i] = true;
  std::vector<slsk::Transfer> out;
  for (size_t i = 0; i < list.size(); ++i)
    if (keep[i]) out.push_back(std::move(list[i]));
  return out;
}

std::string slskd_failure_words(const Error& probe, std::optional<int> ended) {
  if (ended) {
    if (WIFEXITED(*ended)) return "slskd exited with code " + std::to_string(WEXITSTATUS(*ended));
    if (WIFSIGNALED(*ended)) return "slskd was ended by signal " + std::to_string(WTERMSIG(*ended));
    return "slskd exited";
  }
  if (const int status = slsk::error_status(probe); status != 0)
    return "slskd answered its health check with the failure status " + std::to_string(status);
  return "slskd stopped answering";
}

std::string slskd_given_up_text(uint32_t restarts, const std::string& failure_words) {
  return failure_words + "; it was restarted " + std::to_string(restarts) +
         (restarts == 1 ? " time" : " times") + " in a row already, so it is offline now";
}

void sidecar_monitor_task(shell::App& app, uint64_t session) {
  auto st = try_state(app);
  if (!st) return;
  uint64_t cycle = 0;
  // The first good probe of the current healthy run, while one lasts.
  bool healthy = false;
  std::chrono::steady_clock::time_point healthy_since{};
  bool silent = false;  // the page was told that the daemon does not answer
  while (session_sleep(*st, session, kMonitorPause)) {
    ++cycle;
    slsk::SlskdClient client;
    uint32_t restarts = 0;
    {
      auto slot = st->sidecar.lock();
      if (!slot->has_value() || (*slot)->session != session) return;
      client = (*slot)->client;
      restarts = (*slot)->restart_count;
    }
    // The probe comes first and is quick, and so is the transfer poll: a daemon that stopped answering
    // would hold the round for a whole request limit while the page still showed it connected.
    auto not_answering = [&] {
      if (silent) return;
      Json note = Json::object();  // keys in sorted order
      note["connected"] = false;
      note["logged_in"] = false;
      note["message"] = std::string(kSlskdNotAnswering);
      note["running"] = true;
      st->wiring.emit(event::kSlskStatus, note);
      silent = true;
      log::warn(kLogTarget, "slskd does not answer; waiting for it");
    };
    auto timed_out = [](const Error& e) { return slsk::error_transport(e) == http::FailureKind::Timeout; };
    auto probe = slsk::slskd_request(client, slsk::Method::Get, "/health", std::nullopt, kQuickProbe);
    if (!probe && timed_out(probe.error())) {
      // Told at once; the daemon counts as failed only once the probe's whole limit has run out.
      not_answering();
      probe = slsk::slskd_request(client, slsk::Method::Get, "/health", std::nullopt,
                                  slsk::kDefaultRequestTimeout - kQuickProbe);
    }
    if (probe) {
      if (silent || cycle % 4 == 0) (void)refresh_slsk_status(app);
      silent = false;
      const auto listed_at = static_cast<int64_t>(unix_ms_now());
      auto listed = slsk::list_downloads(client, kQuickProbe);
      if (!listed) {
        log::warn(kLogTarget, "transfer poll failed: " + error_text(listed.error()));
        if (timed_out(listed.error())) not_answering();
      } else {
        for (const auto& t : *listed) mark_peer_seen(*st, t.username);
        sync_transfers(app, cancel_duplicate_transfers(std::move(*listed), client), listed_at);
      }
      // Restarts count in a row: a daemon healthy for the whole run since its first good probe has
      // recovered, and the next failure may restart it three times again.
      const auto now = std::chrono::steady_clock::now();
      if (!healthy) healthy_since = now;
      healthy = true;
      const std::chrono::milliseconds run{st->soulseek.session.healthy_run_ms.load()};
      if (restarts > 0 && now - healthy_since >= run) {
        auto slot = st->sidecar.lock();
        if (slot->has_value() && (*slot)->session == session && (*slot)->restart_count == restarts)
          (*slot)->restart_count = 0;
      }
      continue;
    }
    healthy = false;
    const std::string failure = error_text(probe.error());
    log::warn(kLogTarget, "slskd health check failed: " + failure);
    bool due = false, spent = false;
    {
      auto slot = st->sidecar.lock();
      const bool same =
          slot->has_value() && (*slot)->session == session && (*slot)->restart_count == restarts;
      due = same && restarts < kMaxRestartsInARow;
      spent = same && restarts >= kMaxRestartsInARow;
    }
    if (spent) {
      // No daemon to follow any more: out of the state, so the page offers Connect and the polls end.
      log::warn(kLogTarget, "giving up on slskd after " + std::to_string(restarts) +
                                " restarts in a row; its last probe failed: " + failure);
      const Error cause = probe.error();
      (void)give_up_session(app, session, [&](std::optional<int> ended) {
        return slskd_given_up_text(restarts, slskd_failure_words(cause, ended));
      });
      return;
    }
    if (!due) continue;
    log::info(kLogTarget, "attempting slskd restart");
    // The new session has its own monitor; this one ends at its next look at the slot.
    (void)start_sidecar_counting(app, restarts + 1);
    return;
  }
}

}  // namespace tb::app
