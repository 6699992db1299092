// The update check and install. The install fetches, verifies and unpacks the new release while the
// daemon runs on; it stops the daemon only for the swap of the `bin` folder, under the start lock so no
// start can run a half-swapped daemon, and starts it again afterwards, also after a failed swap (which
// puts the old folder back).
#include "tb/app/daemon/update.hpp"

#include <mutex>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/daemon_install.hpp"
#include "tb/slsk/daemon_process.hpp"

namespace tb::app {

Json update_check_answer(const std::optional<std::string>& installed,
                         const std::optional<std::string>& latest) {
  Json j = Json::object();
  j["installed"] = installed ? Json(*installed) : Json(nullptr);
  j["latest"] = latest ? Json(*latest) : Json(nullptr);
  j["update_available"] =
      installed && latest &&
      slsk::slskd_version_newer(slsk::parse_version(*installed), slsk::parse_version(*latest));
  return j;
}

namespace {

// The version in use: the running daemon's own word (".0" build number and all), else what `bin`
// records; none when the daemon does not answer or nothing can be read.
std::optional<std::string> installed_version(AppState& st) {
  std::optional<slsk::SlskdClient> client;
  {
    auto slot = st.sidecar.lock();
    if (slot->has_value()) client = (*slot)->client;
  }
  if (client) {
    auto v = slsk::get_slskd_version(*client);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  return slsk::recorded_slskd_version(config::app_data_dir());
}

Result<Json> slskd_update_check(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slskd_update_check"));
  const auto installed = installed_version(*st);
  auto latest = slsk::latest_slskd_release();
  return update_check_answer(installed, latest ? std::optional<std::string>(latest->version) : std::nullopt);
}

Result<std::string> slskd_update_install(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slskd_update_install"));
  // Everything that can fail on the network or in the archive comes first, with the daemon running on.
  TB_TRY_ASSIGN(slsk::SlskdRelease release, slsk::latest_slskd_release());
  TB_TRY_ASSIGN(std::string digest, slsk::slskd_release_digest(release.json, release.version));
  TB_TRY_ASSIGN(slsk::StagedSlskd staged,
                slsk::stage_slskd_release(config::app_data_dir(), release.version, digest));
  if (staged.reused()) return release.version;

  bool was_running = false;
  Result<std::filesystem::path> swapped = Error("not swapped");
  {
    std::lock_guard start_lock(st->soulseek.session.start_mu);
    std::optional<SidecarHandle> h = st->sidecar.take();
    was_running = h.has_value();
    if (h) {
      {
        std::lock_guard lk(st->soulseek.session.wake_mu);  // its tasks see the slot empty now
        st->soulseek.session.wake.notify_all();
      }
      (void)slsk::sidecar_stop(h->child);
    }
    swapped = slsk::swap_in_slskd(staged);
  }
  // The daemon that ran runs again: the new one, or after a failed swap the old one, which is back.
  if (was_running) {
    auto started = start_sidecar(app);
    if (swapped && !started) return std::move(started).error();
  }
  if (!swapped) return std::move(swapped).error();
  return release.version;
}

}  // namespace

std::span<const Command> daemon_update_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slskd_update_check>("slskd_update_check", Exec::Async, Owner::daemon, Handle{}),
      command<slskd_update_install>("slskd_update_install", Exec::Async, Owner::daemon, Handle{}),
  };
  return k;
}

}  // namespace tb::app
