// The library file at the program's edges: a backup is one file the stock sqlite3 shell reads alone, and
// a clean exit leaves library.db holding everything, so a backup copied back over it is what the next
// start reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include "harness.hpp"

using namespace std::chrono_literals;
using tb::Json;
using tbtest::Tambrel;
namespace fs = std::filesystem;

namespace {

Json ok_value(const Json& envelope) {
  EXPECT_EQ(envelope.value("ok", false), true) << envelope.dump();
  return envelope.contains("value") ? envelope["value"] : Json();
}

std::vector<std::string> folder_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the stock shell prints for `sql` on `db`, its errors included.
std::string stock_sqlite(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> playlist_names(Tambrel& t) {
  std::vector<std::string> names;
  for (const auto& p : ok_value(t.ipc("list_playlists"))) names.push_back(p["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServeBackup, ABackupIsOneFileAndACleanExitLeavesNoLogToUndoItsRestore) {
  Tambrel t;
  const fs::path data = fs::path(t.data_home()) / "Tambrel", backups = fs::path(t.data_home()) / "backups";
  const Json kept = ok_value(t.ipc("create_playlist", Json{{"name", "Kept"}}));
  ok_value(t.ipc("create_playlist", Json{{"name", "Other"}}));
  ASSERT_TRUE(fs::exists(data / "library.db-wal")) << "the running program writes through its log";

  fs::create_directories(backups);
  const fs::path copy = backups / "tambrel-library.db";
  ok_value(t.ipc("backup_database", Json{{"dest", copy.string()}}));
  EXPECT_EQ(folder_files(backups), std::vector<std::string>{"tambrel-library.db"});
  EXPECT_EQ(stock_sqlite(copy, "PRAGMA journal_mode; SELECT name FROM playlists ORDER BY name;"),
            "delete\nKept\nOther\n");
  EXPECT_EQ(folder_files(backups), std::vector<std::string>{"tambrel-library.db"});

  // The user deletes a playlist, quits, and puts the backup back in place of the library.
  ok_value(t.ipc("delete_playlist", Json{{"id", kept}}));
  auto st = t.signal_and_wait(SIGTERM, 20s);
  ASSERT_TRUE(st.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << t.stderr_text();
  std::vector<std::string> left = folder_files(data);
  std::erase_if(left, [](const std::string& n) { return !n.starts_with("library.db"); });
  EXPECT_EQ(left, std::vector<std::string>{"library.db"}) << "a clean exit leaves no log beside the library";
  EXPECT_EQ(stock_sqlite(data / "library.db", "SELECT name FROM playlists;"), "Other\n");

  fs::copy_file(copy, data / "library.db", fs::copy_options::overwrite_existing);
  Tambrel::Options again;
  again.env["XDG_DATA_HOME"] = t.data_home();
  Tambrel u(again);
  EXPECT_EQ(playlist_names(u), (std::vector<std::string>{"Kept", "Other"})) << "the restored library";
}

}  // namespace
