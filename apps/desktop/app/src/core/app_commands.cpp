// The application-level commands: settings, version, music folders, organiser settings and the file
// manager.
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/config_json.hpp"
#include "tb/app/library_scan.hpp"
#include "tb/app/organizer.hpp"
#include "tb/app/state.hpp"
#include "tb/app/version.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/files/path_component.hpp"
#include "tb/shell/file_manager.hpp"

namespace tb::app {

namespace {

Result<Json> get_config(AppState& st) {
  config::AppConfig copy = st.config.copy();
  return config_to_json(copy);
}

std::string get_app_version() {
  return std::string(kAppVersion);
}

// What the start found that the user must hear of, each told once: the page shows them as it opens.
Json take_start_notices(AppState& st) {
  Json out = Json::array();
  if (auto n = organizer::take_notice(st)) out.push_back(*n);
  return out;
}

// Any folder may become a music folder, the home folder too: where the download folder lies is the
// download folder's setting to answer for (at its own change and at Connect). A save that fails leaves
// the list as the file holds it.
Status set_music_folders(shell::App& app, AppState& st, std::vector<std::string> folders) {
  {
    std::vector<std::filesystem::path> paths(folders.begin(), folders.end());
    auto cfg = st.config.lock();
    TB_TRY(config::save_changed(
        *cfg, [&](config::AppConfig& c) { c.music_folders = std::move(paths); }, config::config_path()));
  }
  restart_library_watcher(app);
  return {};
}

// The command answers the default handler's own text, not the shell's "opening …" context; the steps
// above that text follow it in the chain, for the log.
Status reveal_in_finder(const std::string& path) {
  auto st = shell::reveal_in_file_manager(path);
  if (st.ok()) return {};
  const auto& chain = st.error().chain();
  if (chain.size() < 2) return std::move(st).error();
  Error e(chain[1]);
  for (size_t i = 2; i < chain.size(); ++i) e.context(chain[i]);
  return std::move(e).context(chain[0]);
}

// A pattern that gives some track no file name would put it at "<folder>/.flac": refused before it is stored.
Status set_organize_config(AppState& st, const std::string& pattern, bool auto_organize_downloads) {
  TB_TRY(files::check_organize_pattern(pattern));
  auto cfg = st.config.lock();
  return config::save_changed(
      *cfg,
      [&](config::AppConfig& c) {
        c.organize.pattern = pattern;
        c.organize.auto_organize_downloads = auto_organize_downloads;
      },
      config::config_path());
}

}  // namespace

std::span<const Command> core_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<get_app_version>("get_app_version", Exec::Sync, Owner::core),
      command<get_config>("get_config", Exec::Sync, Owner::core, State{}),
      command<reveal_in_finder>("reveal_in_finder", Exec::Sync, Owner::core, Text{"path"}),
      command<set_music_folders>("set_music_folders", Exec::Sync, Owner::core, Handle{}, State{},
                                 TextList{"folders"}),
      command<set_organize_config>("set_organize_config", Exec::Sync, Owner::core, State{}, Text{"pattern"},
                                   Flag{"autoOrganizeDownloads"}),
      command<take_start_notices>("take_start_notices", Exec::Sync, Owner::core, State{}),
  };
  return k;
}

}  // namespace tb::app
