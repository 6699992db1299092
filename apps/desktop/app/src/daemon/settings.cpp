// The settings that feed the daemon's configuration: each command changes the live settings, saves the
// whole file under the settings lock, and restarts a running daemon so that a freshly written slskd.yml
// takes effect. A daemon that is not running is not started.
#include <algorithm>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/folders.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/state_types.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

namespace {

Status set_privacy(shell::App& app, bool sharing_paused, bool keep_chat_history) {
  return save_settings_and_restart(app, "set_privacy", [&](AppConfig& c) {
    c.soulseek.sharing_paused = sharing_paused;
    c.soulseek.keep_chat_history = keep_chat_history;
  });
}

// Folders the start would refuse, the daemon could not write to, or that lie where they must not (see
// tb/app/session/folders.hpp) are refused here, before anything is saved.
Status set_download_dirs(shell::App& app, std::string download_dir, std::string incomplete_dir) {
  return save_settings_and_restart(
      app, "set_download_dirs",
      [&](AppConfig& c) {
        c.download_dir = download_dir;
        c.incomplete_dir = incomplete_dir;
      },
      check_daemon_folders);
}

// The daemon exits at start on zero slots, a zero speed limit or one beyond its 32-bit numbers: such
// slots and limits are refused here, before anything is saved, and a speed limit of 0 is kept as 1, so
// no saved setting can stop the next start.
Status set_soulseek_limits(shell::App& app, uint16_t upload_slots, uint16_t download_slots,
                           uint32_t upload_speed_limit_kbps, uint32_t download_speed_limit_kbps) {
  return save_settings_and_restart(
      app, "set_soulseek_limits",
      [&](AppConfig& c) {
        c.soulseek.upload_slots = upload_slots;
        c.soulseek.download_slots = download_slots;
        c.soulseek.upload_speed_limit_kbps = std::max<uint32_t>(upload_speed_limit_kbps, 1);
        c.soulseek.download_speed_limit_kbps = std::max<uint32_t>(download_speed_limit_kbps, 1);
      },
      [](const AppConfig& c) { return slsk::check_transfer_limits(daemon_input(c)); });
}

}  // namespace

std::span<const Command> daemon_settings_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<set_privacy>("set_privacy", Exec::Async, Owner::daemon, Handle{}, Flag{"sharingPaused"},
                           Flag{"keepChatHistory"}),
      command<set_download_dirs>("set_download_dirs", Exec::Async, Owner::daemon, Handle{},
                                 Text{"downloadDir"}, Text{"incompleteDir"}),
      command<set_soulseek_limits>("set_soulseek_limits", Exec::Async, Owner::daemon, Handle{},
                                   SmallCount{"uploadSlots"}, SmallCount{"downloadSlots"},
                                   Count{"uploadSpeedLimitKbps"}, Count{"downloadSpeedLimitKbps"}),
  };
  return k;
}

}  // namespace tb::app
