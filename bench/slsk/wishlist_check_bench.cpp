// The wishlist's library check for one entry on a 100,000-track library, timed from taking the database
// lock to releasing it, for titles the library holds and titles it does not. Between two checks a track
// is played (its play count written), as while the wishlist runs beside playback, so the checks follow
// the library's changes as they do in use. Target: median <= 2 ms. The first check, which reads every
// title once, is reported on its own.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/library_gen.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/wishlist.hpp"

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-bench-wishlist-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  int rc = 0;
  {
    auto c = tb::db::open_database(dir + "/library.db");
    if (!c.ok()) {
      std::fprintf(stderr, "%s\n", c.error().full().c_str());
      return 1;
    }
    tb::bench::LibraryShape shape;
    shape.genres = {"Rock", "Jazz", "Pop"};
    if (!tb::bench::generate_library(*c, shape)) return 1;
    // The titles of some tracks (in another case) and titles no track has.
    std::vector<std::pair<std::string, std::optional<std::string>>> asks;
    auto st = c->prepare("SELECT title, artist FROM tracks WHERE id % 5000 = 1");
    while (st.ok() && *st->step()) {
      std::string t(st->row().get_text(0));
      for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      asks.emplace_back(t, std::string(st->row().get_text(1)));
      asks.emplace_back("no such title " + t, std::nullopt);
    }
    std::mutex db_lock;
    std::vector<double> ms;
    int found = 0;
    double first_ms = -1;
    {
      auto t0 = std::chrono::steady_clock::now();
      std::lock_guard lk(db_lock);
      (void)tb::db::library_has_track(*c, "warm up", std::nullopt);
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    int64_t played = 0;
    for (int round = 0; round < 20; ++round) {
      for (const auto& [title, artist] : asks) {
        {
          std::lock_guard lk(db_lock);
          played = played % tb::bench::kTracks + 1;
          (void)c->exec("UPDATE tracks SET play_count = play_count + 1 WHERE id = " + std::to_string(played));
        }
        auto t0 = std::chrono::steady_clock::now();
        bool has = false;
        {
          std::lock_guard lk(db_lock);
          auto r = tb::db::library_has_track(*c, title, artist);
          has = r.ok() && *r;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        found += has;
      }
    }
    if (found != 20 * static_cast<int>(asks.size() / 2)) {
      std::fprintf(stderr, "the check found %d of %zu\n", found, 20 * asks.size() / 2);
      rc = 1;
    }
    auto s = tb::bench::stats(ms);
    std::printf(
        "wishlist library check on %d tracks: median %.3f ms, p95 %.3f ms (target <= 2 ms) %s; first check "
        "%.1f ms\n",
        tb::bench::kTracks, s.median, s.p95, s.median <= 2.0 ? "ok" : "OVER TARGET", first_ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
