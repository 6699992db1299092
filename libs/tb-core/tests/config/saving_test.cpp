// Where the file lives and how it is replaced: folders, modes, links, failures and interrupted saves.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <thread>

#include "support.hpp"

namespace tb::config {
namespace {

using testing::ConfigDir;
using testing::read_all;
using testing::write_all;

class Location : public ConfigDir {};

TEST_F(Location, DataFolderFollowsTheEnvironment) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/Tambrel"},
      {nullptr, "/home/u", "/home/u/.local/share/Tambrel"},
      {"", "/home/u", "/home/u/.local/share/Tambrel"},
      {"relative/data", "/home/u", "/home/u/.local/share/Tambrel"},  // relative XDG values are ignored
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    k.xdg ? setenv("XDG_DATA_HOME", k.xdg, 1) : unsetenv("XDG_DATA_HOME");
    k.home ? setenv("HOME", k.home, 1) : unsetenv("HOME");
    EXPECT_EQ(app_data_dir(), std::filesystem::path(k.want));
    EXPECT_EQ(config_path(), std::filesystem::path(k.want) / "config.toml");
    auto d = default_config();
    EXPECT_EQ(d.download_dir, std::filesystem::path(k.want) / "downloads");
    EXPECT_EQ(d.incomplete_dir, std::filesystem::path(k.want) / "incomplete");
    EXPECT_EQ(d.slskd.data_dir, std::filesystem::path(k.want) / "slskd");
  }
  EXPECT_FALSE(std::filesystem::exists("/x/data"));
}

// With no home at all (no variables, no password-database entry) the working directory stands in.
TEST_F(Location, NoHomeMeansTheWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a password-database entry";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    if (setuid(54321) != 0) _exit(3);
    _exit(app_data_dir() == std::filesystem::path("./Tambrel") &&
                  config_path() == std::filesystem::path("./Tambrel/config.toml") &&
                  default_config().download_dir == std::filesystem::path("./Tambrel/downloads")
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Saving : public ConfigDir {};

TEST_F(Saving, FirstSaveCreatesTheFolderAndAPrivateFile) {
  ASSERT_FALSE(std::filesystem::exists(data));
  auto st = save_config(default_config(), file, test_store());
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(read_all(file), *serialize_config(default_config()));
  struct stat s;
  ASSERT_EQ(stat(file.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  // Nothing but the file is left in the folder.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++n;
  EXPECT_EQ(n, 1u);
  auto back = load_config(file, test_store());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, default_config());
}

TEST_F(Saving, ExistingFileKeepsItsModeAndALinkIsWrittenThrough) {
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root / "real");
  const auto target = root / "real" / "settings.toml";
  write_all(target, "old = 1\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink("../real/settings.toml", file);

  AppConfig c = default_config();
  c.organize.pattern = "linked";
  auto st = save_config(c, file, test_store());
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_all(target), *serialize_config(c));
  struct stat s;
  ASSERT_EQ(stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0640u);
  EXPECT_EQ(load_config(file, test_store())->organize.pattern, "linked");
}

TEST_F(Saving, FailuresNameTheStepAndLeaveTheFileAlone) {
  std::filesystem::create_directories(data);
  write_all(file, "old = 1\n");

  // A path that is not valid UTF-8 cannot be written.
  for (auto set : std::vector<std::function<void(AppConfig&)>>{
           [](AppConfig& c) {
             c.music_folders = {"/ok", "/bad\xff"};
           },
           [](AppConfig& c) { c.slskd.bin_path = std::filesystem::path("/bad\xc3"); },
           [](AppConfig& c) { c.slskd.data_dir = "/bad\x80"; },
           [](AppConfig& c) { c.soulseek.share_folders = {"/bad\xfe"}; },
           [](AppConfig& c) { c.download_dir = "\xed\xa0\x80"; },
       }) {
    AppConfig c = default_config();
    set(c);
    auto st = save_config(c, file, test_store());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "serializing config: path contains invalid UTF-8 characters");
    EXPECT_EQ(read_all(file), "old = 1\n");
  }
  AppConfig bad_text = default_config();
  bad_text.soulseek.username = "\xc0\xaf";
  auto st = save_config(bad_text, file, test_store());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "serializing config");
  EXPECT_EQ(read_all(file), "old = 1\n");

  // The folder cannot be created: a plain file stands where it should be.
  write_all(root / "blocker", "");
  st = save_config(default_config(), root / "blocker" / "sub" / "config.toml", test_store());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "creating " + (root / "blocker" / "sub").string());
  EXPECT_NE(st.error().full().find("(os error"), std::string::npos);

  // The file cannot be written: a folder stands in its place.
  std::filesystem::create_directories(root / "taken.toml");
  st = save_config(default_config(), root / "taken.toml", test_store());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "writing config file: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(root / "taken.toml"));
}

// The child process (started by the test below) saves two very different records in turns until it is
// killed. It runs in a fresh process so that no D-Bus connection is inherited across fork.
TEST(SaveLoop, DISABLED_Child) {
  const char* path = std::getenv("TB_SAVE_LOOP_FILE");
  ASSERT_NE(path, nullptr);
  // No bus: a record without secrets saves without one, and the loop runs as fast as the disk allows.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tb-save-loop-bus", 1);
  AppConfig small = default_config();
  AppConfig big = default_config();
  for (int i = 0; i < 4000; ++i) big.music_folders.push_back("/music/folder number " + std::to_string(i));
  SecretStore store("Tambrel-save-loop", 1000);
  for (unsigned i = 0;; ++i) {
    if (!save_config(i % 2 ? big : small, path, store).ok()) _exit(2);
  }
}

TEST_F(Saving, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  AppConfig small = default_config();
  AppConfig big = default_config();
  for (int i = 0; i < 4000; ++i) big.music_folders.push_back("/music/folder number " + std::to_string(i));
  const std::string small_text = *serialize_config(small);
  const std::string big_text = *serialize_config(big);
  std::filesystem::create_directories(data);

  for (int round = 0; round < 10; ++round) {
    write_all(file, small_text);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TB_SAVE_LOOP_FILE", file.c_str(), 1);
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execl("/proc/self/exe", "config-tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=SaveLoop.DISABLED_Child", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the child is in its loop (the big record reached the disk), then kill it at some point
    // of a later save.
    bool saving = false;
    for (int i = 0; i < 5000 && !saving; ++i) {
      saving = read_all(file) == big_text;
      if (!saving) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(saving) << "the saving child never wrote the big record";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself with status " << status;
    const std::string now = read_all(file);
    ASSERT_TRUE(now == small_text || now == big_text) << "cut-off file of " << now.size() << " bytes";
  }
  auto r = load_config(file, test_store());
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace tb::config
