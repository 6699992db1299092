// The folders the daemon shares. The list is checked the way a start checks it before it is stored, so
// no saved list can stop the next start; the daemon's configuration gets it at the restart (none of it
// while sharing is paused). A share inside the program's own folders, or one whose tree reaches them
// through a link, is refused; those folders inside a share are excluded.
#include <filesystem>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/state_types.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

namespace {

Status slsk_set_share_folders(shell::App& app, std::vector<std::string> folders) {
  std::vector<std::filesystem::path> paths(folders.begin(), folders.end());
  TB_TRY(slsk::check_share_folders(paths));
  return save_settings_and_restart(
      app, "slsk_set_share_folders", [&](AppConfig& c) { c.soulseek.share_folders = paths; },
      [&](const AppConfig& c) { return slsk::check_shares_keep_out(paths, kept_out(c)); });
}

}  // namespace

std::span<const Command> session_share_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_set_share_folders>("slsk_set_share_folders", Exec::Async, Owner::session, Handle{},
                                      TextList{"folders"}),
  };
  return k;
}

}  // namespace tb::app
