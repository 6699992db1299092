// Browsing a peer whose share holds 50,000 files, ten times over, as the browse command does it (the
// daemon's answer read and checked, the page's answer written): what the program holds afterwards.
// Target: resident memory <= 200 MB after the ten browses.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tb/app/soulseek/shares.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"
#include "testing/standin.hpp"

namespace fs = std::filesystem;

namespace {

// Compares the resident memory of this process before and after ten browses of one large peer. The
// listing is served by a Standin daemon, and the app state gets a client for its port and key, so
// browse_user() goes through the program's own path. Each round also writes the answer out as text
// and then drops both, so the second reading shows what stays behind. Exceeding the target changes
// only the printed verdict; a failed browse or a wrong file count gives exit code 1.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The value follows the six characters of the label and is given in kB, hence the division by
  // 1024. Without such a line the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

}  // namespace

int main() {
  standin_testing::json files = standin_testing::json::array();
  // Twenty files make an album and 500 an artist, which gives 2,500 folders under 100 artists.
  // File 49,999 is number 20 of Album 2499 by Artist 99.
  for (int i = 0; i < 50000; ++i)
    files.push_back(
        {{"filename", "@@share\\Artist " + std::to_string(i / 500) + "\\Album " + std::to_string(i / 20) +
                          " (2004) [FLAC]\\" + std::to_string(i % 20 + 1) +
                          " - Artist - A Rather Long Track Title " + std::to_string(i) + ".flac"},
         {"size", 30000000 + i},
         {"bitRate", 900},
         {"length", 240}});
  standin_testing::Standin daemon(standin_testing::with_scenario({{"peers", {{"big", {{"files", files}}}}}}));
  if (!daemon.ready()) {
    std::fprintf(stderr, "the stand-in did not start: %s\n", daemon.output().c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-browse-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  auto conn = tb::db::open_database((root / "library.db").string());
  if (!conn.ok()) return 1;
  tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                   std::make_shared<tb::player::ManualOutput>());
  auto st = std::make_shared<tb::app::AppState>(tb::app::AppConfig{}, std::move(*conn), std::move(player));
  tb::app::SidecarHandle h;
  // This client has to be in the state before the first browse, as it carries the port and key of
  // the daemon started above.
  h.client = tb::slsk::SlskdClient::for_port(daemon.port(), daemon.api_key());
  *st->sidecar.lock() = std::move(h);
  // Drops this function's own copy of the 50,000 entries, so that it does not weigh on the
  // readings below.
  files = nullptr;

  const double before = resident_mb();
  std::size_t listed = 0;
  for (int round = 0; round < 10; ++round) {
    auto r = tb::app::browse_user(*st, "big");
    if (!r.ok()) {
      std::fprintf(stderr, "browse failed: %s\n", r.error().full().c_str());
      return 1;
    }
    // Reset in each round, so the check after the loop looks at the last listing and not at the
    // sum of ten.
    listed = 0;
    for (const auto& d : (*r)["directories"]) listed += d["files"].size();
    const std::string answer = r->dump();  // what the command hands the page
    (void)answer;
  }
  // Taken while the state and the daemon object are still alive, but after the last round's answer
  // and text have been freed.
  const double after = resident_mb();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (listed != 50000) {
    std::fprintf(stderr, "the listing held %zu files, not 50,000\n", listed);
    return 1;
  }
  std::printf(
      "ten browses of a 50,000-file share: resident %.0f MB after (%.0f MB before) (target <= 200 MB) %s\n",
      after, before, after <= 200.0 ? "ok" : "OVER TARGET");
  return 0;
}
