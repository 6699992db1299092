// The application-level commands: settings, version, music folders, organiser settings and the file
// manager.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/reveal.hpp"
#include "tb/app/version.hpp"

namespace tb::app {

namespace {

std::string get_app_version() { return std::string(kAppVersion); }

Status reveal_in_finder(const std::string& path) { return reveal_in_file_manager(path); }

}  // namespace

std::span<const Command> core_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<get_app_version>("get_app_version", Exec::Sync, 3),
      command<reveal_in_finder>("reveal_in_finder", Exec::Sync, 3, Text{"path"}),
  };
  return k;
}

}  // namespace tb::app
