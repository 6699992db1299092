// A program that runs one daemon session the way the application does, for the tests that kill it:
// settings and the library in the application data folder under $XDG_DATA_HOME, the daemon installed as
// bin/slskd there, a shell App (serve front end), the real start and the session's tasks. It writes
// "started" once the daemon runs and then runs until it is killed.
//   tb-session-child
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "tb/app/session/lifecycle.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/state.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"
#include "tb/shell/shell.hpp"

int main() {
  namespace fs = std::filesystem;
  const fs::path app_dir = tb::config::app_data_dir();
  const fs::path root = app_dir.parent_path();
  tb::app::AppConfig cfg;
  cfg.music_folders = {root / "music"};
  cfg.download_dir = root / "downloads";
  cfg.incomplete_dir = root / "incomplete";
  cfg.slskd.data_dir = app_dir / "slskd";
  cfg.soulseek.username = "me";
  cfg.soulseek.password = "secret";
  auto conn = tb::db::open_database((app_dir / "library.db").string());
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().full().c_str());
    return 2;
  }
  tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                   std::make_shared<tb::player::ManualOutput>());
  auto st = std::make_shared<tb::app::AppState>(std::move(cfg), std::move(*conn), std::move(player));
  tb::shell::Builder b;
  b.front_end(tb::shell::FrontEnd::Serve, {0, "session-child-token"});
  auto app = b.build(tb::shell::Context{});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().full().c_str());
    return 2;
  }
  st->wiring.emit.set([](std::string_view, const tb::Json&) {});
  (*app)->manage(st);
  tb::app::install_session_tasks(*st);
  if (auto r = tb::app::start_sidecar(**app); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 3;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
