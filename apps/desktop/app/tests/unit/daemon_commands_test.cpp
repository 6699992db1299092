// The daemon's settings commands and its update check and install, run through the command table against
// the stand-in daemon installed as bin/slskd and a release host on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "release_standin.hpp"
#include "session_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/daemon/update.hpp"
#include "tb/base/fs.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/daemon_install.hpp"

using namespace tb::app;
using namespace tbtest;
using namespace std::chrono_literals;
namespace rel = tbtest::release;

namespace {

// The command's answer as the interface gets it: its JSON value, or "error: " and its text.
std::string answer(tb::shell::App* app, const std::string& name, const tb::Json& args = tb::Json::object(),
                   std::shared_ptr<AppState> state = nullptr) {
  const Command* c = find_command(name);
  if (c == nullptr) return "<no command " + name + ">";
  auto r = run_command(*c, Call{app, name, args, false, std::move(state)});
  return r.ok() ? r->dump() : "error: " + r.error().message();
}

// The stored daemon, as the tests tell one run from another.
struct Running {
  uint64_t session;
  pid_t pid;
  bool operator==(const Running&) const = default;
};
std::optional<Running> running(SessionWorld& w) {
  auto slot = w.st().sidecar.lock();
  if (!slot->has_value()) return std::nullopt;
  return Running{(*slot)->session, (*slot)->child.pid()};
}

fs::path app_dir(SessionWorld& w) {
  return w.dir() / "Tambrel";
}

std::string yml(SessionWorld& w) {
  return slurp_file(app_dir(w) / "slskd" / "slskd.yml");
}

// A release of the stand-in daemon, as a release host serves it.
std::string standin_release_zip() {
  return rel::make_zip({rel::file("slskd", slurp_file(SLSKD_STANDIN), 0100755),
                        rel::file("wwwroot/index.html", "<html></html>")});
}

// Folders a stage or a swap left beside `bin`: none once an install has ended.
void expect_nothing_beside_bin(SessionWorld& w) {
  for (const auto& e : fs::directory_iterator(app_dir(w)))
    EXPECT_NE(e.path().filename().string().rfind(".bin-", 0), 0u) << e.path();
}

// A running daemon and a release host whose latest release, 0.27.0, is the stand-in with its digest.
struct UpdateWorld {
  rel::ReleaseServer host;
  rel::ReleasesUrl urls{host.base()};
  SessionWorld w;
  const std::string zip = standin_release_zip();
  UpdateWorld() {
    EXPECT_TRUE(start_sidecar(w.app()).ok());
    host.serve(rel::kLatestPath,
               rel::release_json("0.27.0", "0.27.0", "sha256:" + tb::slsk::sha256_hex(zip)));
    host.serve(rel::release_path("0.27.0"), zip);
  }
};

}  // namespace

TEST(DaemonSettings, EachCommandSavesAndRestartsARunningDaemon) {
  SessionWorld w;
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  struct Case {
    const char* name;
    tb::Json args;
    std::function<void(const AppConfig&)> saved;  // checks the settings file as loaded back
    std::string in_yml;                           // a part of the new slskd.yml
  } cases[] = {
      {"set_soulseek_limits",
       {{"uploadSlots", 3},
        {"downloadSlots", 4},
        {"uploadSpeedLimitKbps", 0},
        {"downloadSpeedLimitKbps", 250}},
       [](const AppConfig& c) {
         EXPECT_EQ(c.soulseek.upload_slots, 3);
         EXPECT_EQ(c.soulseek.download_slots, 4);
         EXPECT_EQ(c.soulseek.upload_speed_limit_kbps, 1u);  // 0 is kept as 1
         EXPECT_EQ(c.soulseek.download_speed_limit_kbps, 250u);
       },
       "transfers:\n  upload:\n    slots: 3\n    speed_limit: 1\n  download:\n    slots: 4\n    speed_limit: "
       "250\n"},
      {"set_download_dirs",
       {{"downloadDir", (w.dir() / "dl2").string()}, {"incompleteDir", (w.dir() / "part2").string()}},
       [&](const AppConfig& c) {
         EXPECT_EQ(c.download_dir, w.dir() / "dl2");
         EXPECT_EQ(c.incomplete_dir, w.dir() / "part2");
       },
       "  downloads: " + (w.dir() / "dl2").string() + "\n  incomplete: " + (w.dir() / "part2").string() +
           "\n"},
      {"set_privacy",
       {{"sharingPaused", true}, {"keepChatHistory", true}},
       [](const AppConfig& c) { EXPECT_TRUE(c.soulseek.sharing_paused); },
       "  - " + (app_dir(w) / "slskd" / "shared").string() + "\n"},
      // Only the chat setting changes, which feeds nothing in slskd.yml: the daemon restarts all the same.
      {"set_privacy",
       {{"sharingPaused", true}, {"keepChatHistory", false}},
       [](const AppConfig& c) { EXPECT_FALSE(c.soulseek.keep_chat_history); },
       "shares:\n  directories:\n  - " + (app_dir(w) / "slskd" / "shared").string() + "\ntransfers:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    const auto before = running(w);
    ASSERT_TRUE(before);
    EXPECT_EQ(answer(&w.app(), c.name, c.args), "null");
    const auto after = running(w);
    ASSERT_TRUE(after);
    EXPECT_GT(after->session, before->session);
    EXPECT_NE(after->pid, before->pid);
    auto loaded = tb::config::load_config(tb::config::config_path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    c.saved(*loaded);
    EXPECT_NE(yml(w).find(c.in_yml), std::string::npos) << yml(w);
  }
}

TEST(DaemonSettings, RefusalsAndADaemonThatIsNotRunning) {
  SessionWorld w;
  // Not running: saved, nothing started.
  EXPECT_EQ(answer(&w.app(), "set_soulseek_limits",
                   {{"uploadSlots", 2},
                    {"downloadSlots", 5},
                    {"uploadSpeedLimitKbps", 9},
                    {"downloadSpeedLimitKbps", 0}}),
            "null");
  EXPECT_FALSE(running(w));
  EXPECT_TRUE(daemon_children().empty());
  EXPECT_EQ(tb::config::load_config(tb::config::config_path())->soulseek.download_speed_limit_kbps, 1u);

  ASSERT_TRUE(start_sidecar(w.app()).ok());
  const auto before = running(w);
  const std::string file_before = slurp_file(tb::config::config_path());
  struct Case {
    tb::Json args;
    std::string error;
  } cases[] = {
      // The daemon would exit at start with no slot: refused before anything is saved.
      {{{"uploadSlots", 0}, {"downloadSlots", 2}, {"uploadSpeedLimitKbps", 1}, {"downloadSpeedLimitKbps", 1}},
       "upload slots must be at least 1"},
      {{{"uploadSlots", 1}, {"downloadSlots", 0}, {"uploadSpeedLimitKbps", 1}, {"downloadSpeedLimitKbps", 1}},
       "download slots must be at least 1"},
      {{{"uploadSlots", 70000},
        {"downloadSlots", 2},
        {"uploadSpeedLimitKbps", 1},
        {"downloadSpeedLimitKbps", 1}},
       "invalid args `uploadSlots` for command `set_soulseek_limits`"},
      {{{"uploadSlots", 1},
        {"downloadSlots", 2},
        {"uploadSpeedLimitKbps", -1},
        {"downloadSpeedLimitKbps", 1}},
       "invalid args `uploadSpeedLimitKbps` for command `set_soulseek_limits`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string got = answer(&w.app(), "set_soulseek_limits", c.args);
    EXPECT_EQ(got.rfind("error: " + c.error, 0), 0u) << got;
    EXPECT_EQ(running(w), before);
    EXPECT_EQ(slurp_file(tb::config::config_path()), file_before);
    EXPECT_EQ(w.st().config.lock()->soulseek.upload_slots, 2);
  }

  // A settings file that cannot be written: the live settings stay as the file holds them, the daemon
  // runs on untouched.
  const fs::path cfg = tb::config::config_path();
  fs::remove(cfg);
  fs::create_directories(cfg / "in-the-way");
  EXPECT_EQ(answer(&w.app(), "set_privacy", {{"sharingPaused", false}, {"keepChatHistory", false}}),
            "error: writing config file");
  EXPECT_EQ(running(w), before);
  EXPECT_TRUE(w.st().config.lock()->soulseek.keep_chat_history);
  fs::remove_all(cfg);

  // A download folder that cannot be made is refused before it is saved: the daemon runs on.
  const fs::path blocked = w.dir() / "a-file";
  std::ofstream(blocked) << "x";
  const std::string got =
      answer(&w.app(), "set_download_dirs",
             {{"downloadDir", (blocked / "dl").string()}, {"incompleteDir", (w.dir() / "part").string()}});
  EXPECT_EQ(got, "error: the download folder " + (blocked / "dl").string() +
                     " cannot be made: " + blocked.string() + " is a file, not a folder");
  EXPECT_EQ(running(w), before);
  EXPECT_EQ(w.st().config.lock()->download_dir, w.downloads());
  EXPECT_FALSE(fs::exists(cfg));
}

// Makes a folder that even root cannot write to (immutable where the file system allows it, read-only
// by its mode otherwise), and gives it back on destruction.
class Unwritable {
 public:
  explicit Unwritable(fs::path p) : p_(std::move(p)) {
    fs::create_directories(p_);
    const int fd = ::open(p_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    immutable_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    if (!immutable_) fs::permissions(p_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~Unwritable() {
    if (immutable_) {
      const int fd = ::open(p_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      fs::permissions(p_, fs::perms::owner_all);
    }
  }
  const fs::path& path() const { return p_; }

 private:
  fs::path p_;
  bool immutable_ = false;
};

// The download and incomplete folders are checked when they are set, before anything changes: the live
// and saved settings stay and the running daemon runs on. A download folder inside a music folder is
// fine; one that is or holds a music folder is not, and neither is an incomplete folder in, at or around
// the download folder or a music folder, nor a folder the daemon could not use.
TEST(DaemonSettings, DaemonFoldersAreCheckedWhenSet) {
  SessionWorld w;
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  ASSERT_EQ(answer(&w.app(), "set_privacy", {{"sharingPaused", false}, {"keepChatHistory", false}}), "null");
  const auto before = running(w);
  ASSERT_TRUE(before);
  const std::string file_before = slurp_file(tb::config::config_path());
  ASSERT_FALSE(file_before.empty());
  const fs::path music = w.music(), downloads = w.downloads(), part = w.dir() / "part";
  const fs::path a_file = w.dir() / "a-file";
  std::ofstream(a_file) << "x";
  Unwritable locked(w.dir() / "locked");
  const std::string choose_dl = ": choose another \"Download folder\" in the Soulseek settings";
  const std::string choose_inc = ": choose an incomplete folder apart from the download and music folders";
  auto dirs = [](const fs::path& dl, const fs::path& inc) {
    return tb::Json{{"downloadDir", dl.string()}, {"incompleteDir", inc.string()}};
  };
  struct Case {
    const char* what;
    tb::Json args;
    std::string error;
  } cases[] = {
      {"a download folder that is the music folder", dirs(music, part),
       "the download folder " + music.string() + " is the music folder " + music.string() + choose_dl},
      {"the same with a trailing separator", dirs(music.string() + "/", part),
       "the download folder " + music.string() + "/ is the music folder " + music.string() + choose_dl},
      {"a download folder holding the music folder", dirs(w.dir(), part),
       "the download folder " + w.dir().string() + " holds the music folder " + music.string() + choose_dl},
      {"a relative download folder", dirs("downloads", part),
       "the download folder \"downloads\" is not an absolute path"},
      {"a download folder that is a file", dirs(a_file, part),
       "the download folder " + a_file.string() + " is a file, not a folder"},
      {"a download folder below a file", dirs(a_file / "dl", part),
       "the download folder " + (a_file / "dl").string() + " cannot be made: " + a_file.string() +
           " is a file, not a folder"},
      {"a download folder that cannot be written", dirs(locked.path(), part),
       "the download folder " + locked.path().string() +
           " cannot be written: " + tb::fs::os_error(::geteuid() == 0 ? EPERM : EACCES)},
      {"a download folder that cannot be made", dirs(locked.path() / "dl", part),
       "the download folder " + (locked.path() / "dl").string() + " cannot be made in " +
           locked.path().string() + ": " + tb::fs::os_error(::geteuid() == 0 ? EPERM : EACCES)},
      {"an empty incomplete folder", dirs(downloads, ""), "the incomplete folder is empty"},
      {"an incomplete folder inside the download folder", dirs(downloads, downloads / "part"),
       "the incomplete folder " + (downloads / "part").string() + " lies inside the download folder " +
           downloads.string() + choose_inc},
      {"an incomplete folder that is the download folder", dirs(downloads, downloads),
       "the incomplete folder " + downloads.string() + " is the download folder " + downloads.string() +
           choose_inc},
      {"an incomplete folder holding the download folder", dirs(part / "dl", part),
       "the incomplete folder " + part.string() + " holds the download folder " + (part / "dl").string() +
           choose_inc},
      {"an incomplete folder inside the music folder", dirs(downloads, music / "part"),
       "the incomplete folder " + (music / "part").string() + " lies inside the music folder " +
           music.string() + choose_inc},
      {"an incomplete folder that is the music folder", dirs(downloads, music),
       "the incomplete folder " + music.string() + " is the music folder " + music.string() + choose_inc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(&w.app(), "set_download_dirs", c.args), "error: " + c.error);
    EXPECT_EQ(slurp_file(tb::config::config_path()), file_before);
    {
      auto cfg = w.st().config.lock();
      EXPECT_EQ(cfg->download_dir, downloads);
      EXPECT_EQ(cfg->incomplete_dir, w.dir() / "incomplete");
      EXPECT_EQ(cfg->music_folders, std::vector<fs::path>{music});
    }
    EXPECT_EQ(running(w), before);
  }
  EXPECT_EQ(yml(w).find(part.string()), std::string::npos);

  // Accepted: a folder beside the music folder whose name begins with it, and a download folder inside
  // the music folder, which the restarted daemon then writes to.
  for (const fs::path& dl : {fs::path(music.string() + "-dl"), music / "Soulseek"}) {
    SCOPED_TRACE(dl.string());
    EXPECT_EQ(answer(&w.app(), "set_download_dirs", dirs(dl, part)), "null");
    EXPECT_EQ(tb::config::load_config(tb::config::config_path())->download_dir, dl);
    EXPECT_TRUE(running(w));
    EXPECT_NE(yml(w).find(dl.string()), std::string::npos);
  }
}

// Choosing music folders never fails because of the download folder; a download folder that is or holds
// a music folder is refused at Connect instead, with the setting to change named and nothing changed.
TEST(DaemonSettings, ConnectRefusesADownloadFolderThatIsOrHoldsAMusicFolder) {
  SessionWorld w;
  const fs::path downloads = w.downloads();
  const std::string choose_dl = ": choose another \"Download folder\" in the Soulseek settings";
  struct Case {
    const char* what;
    fs::path music;
    std::string error;  // at Connect; empty: it connects
  } cases[] = {
      {"the download folder as the music folder", downloads,
       "the download folder " + downloads.string() + " is the music folder " + downloads.string() +
           choose_dl},
      {"a music folder inside the download folder", downloads / "rock",
       "the download folder " + downloads.string() + " holds the music folder " +
           (downloads / "rock").string() + choose_dl},
      {"a music folder holding the download folder", w.dir(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(&w.app(), "set_music_folders", {{"folders", {c.music.string()}}}), "null");
    EXPECT_EQ(w.st().config.lock()->music_folders, std::vector<fs::path>{c.music});
    const std::string saved = slurp_file(tb::config::config_path());
    auto connected = start_sidecar(w.app());
    if (c.error.empty()) {
      EXPECT_TRUE(connected.ok()) << connected.error().full();
      EXPECT_TRUE(running(w));
      stop_sidecar(w.app());
    } else {
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error().message(), c.error);
      EXPECT_FALSE(running(w));
      EXPECT_TRUE(daemon_children().empty());
    }
    EXPECT_EQ(slurp_file(tb::config::config_path()), saved);
    EXPECT_EQ(w.st().config.lock()->download_dir, downloads);
  }
}

// The folders the stand-in daemon read from its slskd.yml, as it lists them ("!" for an exclusion).
std::vector<std::string> daemon_shares(SessionWorld& w) {
  std::vector<std::string> out;
  const tb::Json j = w.daemon("GET", "/api/v0/shares");
  if (j.is_object() && j.contains("host"))
    for (const auto& s : j["host"]) out.push_back(s["raw"].get<std::string>());
  return out;
}

std::vector<fs::path> saved_shares() {
  auto loaded = tb::config::load_config(tb::config::config_path());
  EXPECT_TRUE(loaded.ok()) << loaded.error().full();
  return loaded.ok() ? loaded->soulseek.share_folders : std::vector<fs::path>{};
}

TEST(DaemonSettings, ShareFoldersAreSavedAndReachARestartedDaemon) {
  SessionWorld w;
  const fs::path a = w.dir() / "rock", b = w.dir() / "jazz";
  // Not running: saved as given (duplicates kept), nothing started.
  EXPECT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {a.string(), a.string()}}}), "null");
  EXPECT_FALSE(running(w));
  EXPECT_TRUE(daemon_children().empty());
  EXPECT_EQ(saved_shares(), (std::vector<fs::path>{a, a}));

  ASSERT_TRUE(start_sidecar(w.app()).ok());
  const fs::path shared = app_dir(w) / "slskd" / "shared";
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> daemon;  // what the restarted daemon shares
  } cases[] = {
      {"two folders, in the order given", {b.string(), a.string()}, {b.string(), a.string()}},
      // A share that holds the application's data folder gets that folder excluded.
      {"the folder holding the data folder",
       {w.dir().string()},
       {w.dir().string(), "!" + app_dir(w).string(), "!" + (app_dir(w) / "slskd").string()}},
      {"none: the daemon's own shared folder", {}, {shared.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = running(w);
    ASSERT_TRUE(before);
    EXPECT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", c.folders}}), "null");
    const auto after = running(w);
    ASSERT_TRUE(after);
    EXPECT_NE(after->pid, before->pid);
    EXPECT_EQ(saved_shares(), std::vector<fs::path>(c.folders.begin(), c.folders.end()));
    EXPECT_EQ(daemon_shares(w), c.daemon);
    EXPECT_NE(yml(w).find("  - " + c.daemon.front() + "\n"), std::string::npos) << yml(w);
  }

  // Sharing paused: the list is saved, the daemon shares none of it.
  ASSERT_EQ(answer(&w.app(), "set_privacy", {{"sharingPaused", true}, {"keepChatHistory", false}}), "null");
  EXPECT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {a.string()}}}), "null");
  EXPECT_EQ(saved_shares(), std::vector<fs::path>{a});
  EXPECT_EQ(daemon_shares(w), std::vector<std::string>{shared.string()});
  EXPECT_EQ(yml(w).find(a.string()), std::string::npos) << yml(w);

  // What a start would refuse is refused here, before anything is saved or restarted.
  const auto before = running(w);
  const std::string file_before = slurp_file(tb::config::config_path());
  struct Bad {
    tb::Json folders;
    std::string error;
  } bad[] = {
      {{"music"}, "the share folder \"music\" is not an absolute path"},
      {{a.string(), ""}, "the share folder is empty"},
      {{(w.dir() / ".." / "x").string()},
       "the share folder \"" + (w.dir() / "../x").string() + "\" contains \"..\""},
      {{(w.dir() / "a" / "Music").string(), (w.dir() / "b" / "Music").string()},
       "the share folders \"" + (w.dir() / "a/Music").string() + "\" and \"" +
           (w.dir() / "b/Music").string() + "\" have the same name \"Music\""},
      {{"/"}, "the share folder \"/\" has no folder name to share it under"},
      // The daemon would refuse another spelling of a folder.
      {{(w.dir() / "." / "x").string()},
       "the share folder \"" + (w.dir() / "./x").string() + "\" is not written in its plain form (write \"" +
           (w.dir() / "x").string() + "\")"},
      {{w.dir().string() + "//x"},
       "the share folder \"" + w.dir().string() + "//x\" is not written in its plain form (write \"" +
           (w.dir() / "x").string() + "\")"},
      {a.string(), "invalid args `folders` for command `slsk_set_share_folders`"},
      {{a.string(), 7}, "invalid args `folders` for command `slsk_set_share_folders`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.folders.dump());
    const std::string got = answer(&w.app(), "slsk_set_share_folders", {{"folders", c.folders}});
    EXPECT_EQ(got.rfind("error: " + c.error, 0), 0u) << got;  // the argument error goes on with its cause
    EXPECT_EQ(running(w), before);
    EXPECT_EQ(slurp_file(tb::config::config_path()), file_before);
    EXPECT_EQ(w.st().config.lock()->soulseek.share_folders, std::vector<fs::path>{a});
  }
}

namespace {

bool logged_in(SessionWorld& w) {
  const tb::Json j = w.daemon("GET", "/api/v0/server");
  return j.is_object() && j.value("state", "").find("LoggedIn") != std::string::npos;
}

// slskd.yml without what every start draws anew (ports, web password, API key).
std::string yml_settings(SessionWorld& w) {
  std::istringstream in(yml(w));
  std::string out, line;
  while (std::getline(in, line))
    if (line.find("port:") == std::string::npos && line.find("  password:") == std::string::npos &&
        line.find("key:") == std::string::npos)
      out += line + "\n";
  return out;
}

}  // namespace

// A value the daemon refuses at start is refused before it is saved; a restart that fails all the same
// (a share folder that cannot be made) puts the previous settings back and starts the daemon with them.
// Either way the settings file and slskd.yml are as before and the daemon runs, logged in.
TEST(DaemonSettings, WhatTheDaemonWouldRefuseNeverKeepsItDown) {
  SessionWorld w;
  const fs::path rock = w.dir() / "rock";
  ASSERT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {rock.string()}}}), "null");
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  ASSERT_TRUE(eventually([&] { return logged_in(w); }, 60s));
  const fs::path blocked = w.dir() / "a-file";
  std::ofstream(blocked) << "x";
  auto limits = [](uint64_t up, uint64_t down) {
    return tb::Json{{"uploadSlots", 1},
                    {"downloadSlots", 2},
                    {"uploadSpeedLimitKbps", up},
                    {"downloadSpeedLimitKbps", down}};
  };
  struct Case {
    const char* what;
    const char* command;
    tb::Json args;
    std::string answer;
    bool restarted;  // refused before the save (false) or put back after a failed restart (true)
  } cases[] = {
      {"an upload limit of 2^31", "set_soulseek_limits", limits(2147483648u, 1000),
       "error: upload speed limit must be at most 2147483647", false},
      {"a download limit of 2^32 - 1", "set_soulseek_limits", limits(1000, 4294967295u),
       "error: download speed limit must be at most 2147483647", false},
      {"a share folder written with /./",
       "slsk_set_share_folders",
       {{"folders", {(w.dir() / "." / "jazz").string()}}},
       "error: the share folder \"" + (w.dir() / "./jazz").string() +
           "\" is not written in its plain form (write \"" + (w.dir() / "jazz").string() + "\")",
       false},
      {"a share folder that cannot be made",
       "slsk_set_share_folders",
       {{"folders", {(blocked / "jazz").string()}}},
       "error: create share dir " + (blocked / "jazz").string() + "; the previous settings were put back",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = running(w);
    ASSERT_TRUE(before);
    const std::string file_before = slurp_file(tb::config::config_path());
    const std::string yml_before = yml_settings(w);
    ASSERT_NE(yml_before.find("  - " + rock.string() + "\n"), std::string::npos) << yml_before;
    EXPECT_EQ(answer(&w.app(), c.command, c.args), c.answer);
    EXPECT_EQ(slurp_file(tb::config::config_path()), file_before);
    EXPECT_EQ(yml_settings(w), yml_before);
    {
      auto cfg = w.st().config.lock();
      EXPECT_EQ(cfg->soulseek.share_folders, std::vector<fs::path>{rock});
      EXPECT_EQ(cfg->soulseek.upload_speed_limit_kbps, 1000u);
      EXPECT_EQ(cfg->soulseek.download_speed_limit_kbps, 1000u);
    }
    const auto after = running(w);
    ASSERT_TRUE(after);
    if (c.restarted)
      EXPECT_NE(after->pid, before->pid);
    else
      EXPECT_EQ(after, before);
    EXPECT_TRUE(eventually([&] { return logged_in(w); }, 60s));
  }
  // The largest limit the daemon reads is taken.
  EXPECT_EQ(answer(&w.app(), "set_soulseek_limits", limits(2147483647u, 2147483647u)), "null");
  EXPECT_NE(yml(w).find("    speed_limit: 2147483647\n"), std::string::npos) << yml(w);
  EXPECT_TRUE(eventually([&] { return logged_in(w); }, 60s));
}

// The program's own files (config.toml, library.db, slskd.yml with the Soulseek password and the API key)
// are offered by no share, however it reaches them: not in the own-shares listing, not among the files
// the daemon offers. A share whose tree reaches them through a link is refused.
TEST(DaemonSettings, NoShareOffersTheProgramsOwnFiles) {
  SessionWorld w;
  // The "home folder" holds the application data folder and the music; a link to it lies elsewhere.
  const fs::path home = w.dir(), own = app_dir(w), rock = w.dir() / "rock";
  std::ofstream(w.music() / "song.flac") << "music";
  fs::create_directories(rock);
  std::ofstream(rock / "riff.flac") << "rock";
  std::string tmpl = (fs::temp_directory_path() / "tb-links-XXXXXX").string();
  const fs::path links = mkdtemp(tmpl.data());
  const fs::path home_link = links / "home";
  fs::create_directory_symlink(home, home_link);
  ASSERT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {rock.string()}}}), "null");
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  ASSERT_TRUE(fs::exists(own / "library.db"));
  ASSERT_TRUE(fs::exists(own / "slskd" / "slskd.yml"));
  ASSERT_TRUE(fs::exists(tb::config::config_path()));

  // Every file of the own-shares listing and of the daemon's offer.
  auto listed = [&] {
    std::vector<std::string> out;
    std::function<void(const tb::Json&, const std::string&)> walk = [&](const tb::Json& n,
                                                                        const std::string& at) {
      for (const auto& f : n["files"]) out.push_back(at + "/" + f["filename"].get<std::string>());
      for (const auto& d : n["directories"]) walk(d, at + "/" + d["name"].get<std::string>());
    };
    const tb::Json own_shares = tb::Json::parse(answer(&w.app(), "my_shares"));
    for (const auto& d : own_shares["directories"]) walk(d, d["name"].get<std::string>());
    return out;
  };
  auto offered = [&] {
    std::vector<std::string> out;
    for (const auto& f : w.daemon("GET", "/__test/shared-files")) out.push_back(f.get<std::string>());
    return out;
  };
  // The program's files among them.
  auto owns = [](const std::vector<std::string>& files) {
    std::string hit;
    for (const auto& f : files)
      for (const char* name : {"slskd.yml", "config.toml", "library.db", ".version"})
        if (fs::path(f).filename() == name) hit += f + " ";
    return hit;
  };
  auto holds = [](const std::vector<std::string>& files, const std::string& end) {
    for (const auto& f : files)
      if (f.size() >= end.size() && f.compare(f.size() - end.size(), end.size(), end) == 0) return true;
    return false;
  };
  ASSERT_TRUE(holds(offered(), "rock/riff.flac"));

  // A music folder holding a link into the program's folders: refused, nothing changed, and the
  // listing of that folder leaves the link out.
  const auto before = running(w);
  const std::string file_before = slurp_file(tb::config::config_path()), yml_before = yml(w);
  const fs::path mine = w.music() / "mine";
  struct Link {
    const char* what;
    fs::path target;
  } cases[] = {
      {"the data folder", own},
      {"the daemon's folder", own / "slskd"},
      {"the settings file", tb::config::config_path()},
      {"the home folder", home},
      {"the home folder through the other link", home_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(mine);
    fs::is_directory(c.target) ? fs::create_directory_symlink(c.target, mine)
                               : fs::create_symlink(c.target, mine);
    EXPECT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {w.music().string()}}}),
              "error: the share folder \"" + w.music().string() +
                  "\" reaches the program's own files through the link \"" + mine.string() +
                  "\" (settings, library, the Soulseek password are never shared): remove the link or share "
                  "another folder");
    EXPECT_EQ(slurp_file(tb::config::config_path()), file_before);
    EXPECT_EQ(yml(w), yml_before);
    EXPECT_EQ(running(w), before);
    EXPECT_EQ(owns(offered()), "");
    w.st().config.lock()->soulseek.share_folders = {w.music()};
    const auto music_listed = listed();
    w.st().config.lock()->soulseek.share_folders = {rock};
    EXPECT_TRUE(holds(music_listed, "music/song.flac"));
    EXPECT_EQ(owns(music_listed), "");
  }
  fs::remove(mine);

  // A share that is a link to the home folder: taken, the program's folders excluded under the link's
  // path, so the daemon offers the music and none of them.
  ASSERT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {home_link.string()}}}), "null");
  EXPECT_NE(yml(w).find("  - '!" + (home_link / "Tambrel").string() + "'\n"), std::string::npos) << yml(w);
  EXPECT_TRUE(holds(listed(), "music/song.flac"));
  EXPECT_EQ(owns(listed()), "");
  EXPECT_TRUE(holds(offered(), "music/song.flac"));
  EXPECT_EQ(owns(offered()), "");
  // A share inside the program's folders, however it is spelled, is refused.
  const fs::path inside = home_link / "Tambrel" / "slskd";
  EXPECT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {inside.string()}}}),
            "error: the share folder \"" + inside.string() + "\" lies inside the program's own folder \"" +
                own.string() + "\", whose files (settings, library, the Soulseek password) are never shared");

  // A link made inside a share after it was set stops the next start before the daemon is told to share
  // it; once it is gone the daemon starts.
  fs::create_directory_symlink(own, mine);
  const std::string got =
      answer(&w.app(), "set_privacy", {{"sharingPaused", false}, {"keepChatHistory", false}});
  EXPECT_NE(got.find("through the link \"" + (home_link / "music" / "mine").string() + "\""),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("; the previous settings were put back, and the daemon did not start with them either"),
            std::string::npos)
      << got;
  EXPECT_FALSE(running(w));
  EXPECT_EQ(owns(listed()), "");
  fs::remove(mine);
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  EXPECT_TRUE(holds(offered(), "music/song.flac"));
  EXPECT_EQ(owns(offered()), "");
  fs::remove_all(links);
}

// A share of the whole home folder offers none of its hidden files and folders (keys, the session's
// files) and nothing of the keyring folder, which holds the Soulseek password: not in the own-shares
// listing, not among the files the daemon offers.
TEST(DaemonSettings, AHomeShareOffersNoHiddenFilesNorTheKeyring) {
  SessionWorld w;
  const fs::path home = w.dir();
  for (const char* f : {"music/song.flac", ".ssh/id_rsa", "music/.hidden/secret.flac", "music/.dot.flac",
                        "keyrings/login.keyring"}) {
    fs::create_directories((home / f).parent_path());
    std::ofstream(home / f) << "x";
  }
  ASSERT_EQ(answer(&w.app(), "slsk_set_share_folders", {{"folders", {home.string()}}}), "null");
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  std::vector<std::string> offered;
  for (const auto& f : w.daemon("GET", "/__test/shared-files")) offered.push_back(f.get<std::string>());
  std::vector<std::string> listed;
  std::function<void(const tb::Json&, const std::string&)> walk = [&](const tb::Json& n,
                                                                      const std::string& at) {
    for (const auto& f : n["files"]) listed.push_back(at + "/" + f["filename"].get<std::string>());
    for (const auto& d : n["directories"]) walk(d, at + "/" + d["name"].get<std::string>());
  };
  const tb::Json mine = tb::Json::parse(answer(&w.app(), "my_shares"));
  for (const auto& d : mine["directories"]) walk(d, d["name"].get<std::string>());
  for (const auto* files : {&offered, &listed}) {
    bool song = false;
    for (const auto& f : *files) {
      song |= f.ends_with("music/song.flac");
      EXPECT_EQ(f.find("/."), std::string::npos) << f;
      EXPECT_EQ(f.find("keyrings"), std::string::npos) << f;
    }
    EXPECT_TRUE(song) << tb::Json(*files).dump();
  }
  EXPECT_NE(yml(w).find("  filters:\n"), std::string::npos) << yml(w);
}

TEST(DaemonUpdate, TheCheckComparesTheInstalledWithTheLatestRelease) {
  // The comparison itself is the release library's; here the answer's form around it.
  struct Case {
    std::optional<std::string> installed, latest;
    bool newer;
  } cases[] = {
      {"0.26.0", "0.27.0", true},
      {"0.26.0-rc2", "0.26.0-rc10", false},
      {std::nullopt, "0.27.0", false},
      {"0.26.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const tb::Json j = update_check_answer(c.installed, c.latest);
    EXPECT_EQ(j.dump(), tb::Json({{"installed", c.installed ? tb::Json(*c.installed) : tb::Json()},
                                  {"latest", c.latest ? tb::Json(*c.latest) : tb::Json()},
                                  {"update_available", c.newer}})
                            .dump())
        << c.installed.value_or("null") << " -> " << c.latest.value_or("null");
  }

  rel::ReleaseServer host;
  rel::ReleasesUrl urls(host.base());
  host.serve(rel::kLatestPath, rel::release_json("v0.27.0", "0.27.0", std::nullopt));
  SessionWorld w;
  // No daemon: what bin records.
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":"0.26.0","latest":"0.27.0","update_available":true})");
  fs::remove(app_dir(w) / "bin" / ".version");
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":null,"latest":"0.27.0","update_available":false})");
  std::ofstream(app_dir(w) / "bin" / ".version") << "0.26.0";
  // A running daemon: its own word, build number and all.
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":"0.26.0.0","latest":"0.27.0","update_available":true})");
  host.serve(rel::kLatestPath, R"({"tag_name":"0.26.0"})");
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":"0.26.0.0","latest":"0.26.0","update_available":false})");
  // The release host unreachable.
  host.answer_status(rel::kLatestPath, 503);
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":"0.26.0.0","latest":null,"update_available":false})");
  // A daemon that does not answer its version: null, even with .version there.
  w.daemon("POST", "/__test/scenario",
           {{"faults", tb::Json::array({{{"path", "/api/v0/application/version"}, {"status", 500}}})}});
  host.serve(rel::kLatestPath, R"({"tag_name":"0.27.0"})");
  EXPECT_EQ(answer(&w.app(), "slskd_update_check"),
            R"({"installed":null,"latest":"0.27.0","update_available":false})");
}

TEST(DaemonUpdate, InstallVerifiesBeforeItStopsTheDaemonAndRestartsTheNewOne) {
  rel::ReleaseServer host;
  rel::ReleasesUrl urls(host.base());
  SessionWorld w;
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  const fs::path bin = app_dir(w) / "bin";
  const std::string zip = standin_release_zip();
  const std::string good = "sha256:" + tb::slsk::sha256_hex(zip);
  struct Case {
    const char* name;
    std::optional<std::string> digest;  // what the latest release lists for the Linux asset
    bool listed;
    std::string error;
  } cases[] = {
      {"a digest that is not the archive's", "sha256:" + tb::slsk::sha256_hex("other"), true,
       "the downloaded slskd 0.27.0 archive slskd-0.27.0-linux-x64.zip does not match its SHA-256 digest"},
      {"no digest", std::nullopt, true,
       "the slskd 0.27.0 release publishes no SHA-256 digest for slskd-0.27.0-linux-x64.zip"},
      {"no Linux asset", good, false, "the slskd 0.27.0 release has no asset slskd-0.27.0-linux-x64.zip"},
  };
  const auto before = running(w);
  const std::string exe_before = slurp_file(bin / "slskd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.serve(rel::kLatestPath, rel::release_json("0.27.0", c.listed ? "0.27.0" : "0.26.9", c.digest));
    host.serve(rel::release_path("0.27.0"), zip);
    EXPECT_EQ(answer(&w.app(), "slskd_update_install"), "error: " + c.error);
    EXPECT_EQ(running(w), before);
    EXPECT_EQ(slurp_file(bin / ".version"), "0.26.0\n");
    EXPECT_EQ(slurp_file(bin / "slskd"), exe_before);
    EXPECT_FALSE(fs::exists(bin / "slskd-0.27.0-linux-x64.zip"));
  }
  // A release host that is gone.
  host.answer_status(rel::kLatestPath, 404);
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), "error: GitHub releases request failed");
  host.serve(rel::kLatestPath, rel::release_json("0.27.0", "0.27.0", good));
  host.answer_status(rel::release_path("0.27.0"), 404);
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), "error: slskd release download failed");
  EXPECT_EQ(running(w), before);

  // The matching digest: installed, the daemon restarted from the new files, which later starts keep.
  host.serve(rel::release_path("0.27.0"), zip);
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), R"("0.27.0")");
  const auto after = running(w);
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, before->pid);
  EXPECT_EQ(slurp_file(bin / ".version"), "0.27.0");
  EXPECT_EQ(slurp_file(bin / ".sha256"), tb::slsk::sha256_hex(zip));
  EXPECT_EQ(slurp_file(bin / "slskd-0.27.0-linux-x64.zip"), zip);
  EXPECT_EQ(daemon_children().size(), 1u);
  expect_nothing_beside_bin(w);
  const size_t asked = host.requests().size();
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  EXPECT_EQ(slurp_file(bin / ".version"), "0.27.0");
  // The same release again: the kept archive is reused, nothing downloaded, the daemon left running.
  const auto now = running(w);
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), R"("0.27.0")");
  EXPECT_EQ(running(w), now);
  EXPECT_EQ(host.requests().size(), asked + 1);  // the latest-release lookup alone
}

TEST(DaemonUpdate, InstallWithoutARunningDaemonStartsNothing) {
  rel::ReleaseServer host;
  rel::ReleasesUrl urls(host.base());
  SessionWorld w;
  const std::string zip = standin_release_zip();
  host.serve(rel::kLatestPath, rel::release_json("v0.27.1", "0.27.1", "sha256:" + tb::slsk::sha256_hex(zip)));
  host.serve(rel::release_path("0.27.1"), zip);
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), R"("0.27.1")");
  EXPECT_FALSE(running(w));
  EXPECT_TRUE(daemon_children().empty());
  EXPECT_EQ(slurp_file(app_dir(w) / "bin" / ".version"), "0.27.1");
  // The next start runs the installed release rather than putting the pinned one back.
  ASSERT_TRUE(start_sidecar(w.app()).ok());
  EXPECT_EQ(slurp_file(app_dir(w) / "bin" / ".version"), "0.27.1");
  EXPECT_EQ(host.requests().size(), 2u);
}

// The swap fails once the daemon is stopped for it (here the unpacked release vanishes while the install
// waits for the start lock): the old daemon is put back and started again, unchanged.
TEST(DaemonUpdate, AFailedSwapPutsTheOldDaemonBackAndStartsItAgain) {
  UpdateWorld u;
  SessionWorld& w = u.w;
  ASSERT_TRUE(running(w));
  const fs::path bin = app_dir(w) / "bin";
  const std::string exe_before = slurp_file(bin / "slskd");
  const auto before = running(w);

  std::unique_lock start_lock(w.st().soulseek.session.start_mu);
  std::string got;
  std::thread install([&] { got = answer(&w.app(), "slskd_update_install"); });
  // `.sha256` is the last file of a finished stage; the install then waits for the lock held here.
  fs::path staged;
  const bool found = eventually([&] {
    for (const auto& e : fs::directory_iterator(app_dir(w)))
      if (e.path().filename().string().rfind(".bin-new-", 0) == 0 && fs::exists(e.path() / ".sha256")) {
        staged = e.path();
        return true;
      }
    return false;
  });
  if (found) fs::remove_all(staged);
  start_lock.unlock();
  install.join();
  ASSERT_TRUE(found);

  EXPECT_EQ(got, "error: swapping in slskd 0.27.0");
  const auto after = running(w);
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, before->pid);  // stopped for the swap, started again
  EXPECT_EQ(daemon_children().size(), 1u);
  EXPECT_EQ(w.daemon("GET", "/api/v0/application/version"), tb::Json("0.26.0.0"));
  EXPECT_EQ(slurp_file(bin / "slskd"), exe_before);
  EXPECT_EQ(slurp_file(bin / ".version"), "0.26.0\n");
  expect_nothing_beside_bin(w);
}

// The stall limit is the program's own, 30 s: a host that sends half the archive and stops ends the
// install then, the daemon running on.
TEST(DaemonUpdate, AStalledDownloadEndsTheInstallAndTheDaemonRunsOn) {
  UpdateWorld u;
  SessionWorld& w = u.w;
  ASSERT_TRUE(running(w));
  u.host.stall(rel::release_path("0.27.0"), u.zip.size() / 2);
  const auto before = running(w);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(&w.app(), "slskd_update_install"), "error: reading slskd release body");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
  EXPECT_EQ(running(w), before);
  EXPECT_EQ(slurp_file(app_dir(w) / "bin" / ".version"), "0.26.0\n");
}

// The first start on a machine: an empty bin, a build that pins no digest, the release's published one.
TEST(DaemonInstall, TheFirstStartOnAnEmptyBinInstallsThroughThePublishedDigest) {
  const std::string zip = standin_release_zip();
  struct Case {
    std::optional<std::string> published;
    std::string error;  // empty: installed and running
  } cases[] = {
      {"sha256:" + tb::slsk::sha256_hex(zip), ""},
      {std::nullopt, "the slskd 0.26.0 release publishes no SHA-256 digest for slskd-0.26.0-linux-x64.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published.value_or("no digest"));
    rel::ReleaseServer host;
    rel::ReleasesUrl urls(host.base());
    SessionWorld w;
    const fs::path bin = app_dir(w) / "bin";
    fs::remove_all(bin);
    rel::publish(host, "0.26.0", "0.26.0", zip, c.published);
    auto st = start_sidecar(w.app());
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(running(w));
      EXPECT_TRUE(fs::is_empty(bin));
      EXPECT_EQ(host.requests(), std::vector<std::string>{rel::release_tag_path("0.26.0")});
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_TRUE(running(w));
    EXPECT_EQ(slurp_file(bin / ".version"), "0.26.0");
    EXPECT_EQ(slurp_file(bin / ".sha256"), tb::slsk::sha256_hex(zip));
    EXPECT_EQ(host.requests(),
              (std::vector<std::string>{rel::release_tag_path("0.26.0"), rel::release_path("0.26.0")}));
  }
}
