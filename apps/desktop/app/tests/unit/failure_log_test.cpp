// Real commands failing through the dispatcher: the page gets the outermost text, the log gets the whole
// chain of causes, once, from the dispatcher alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "log_capture.hpp"
#include "session_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/core/db/library.hpp"
#include "tb/slsk/daemon_install.hpp"

namespace tbtest {
namespace {

// Sets an environment variable for the life of the value.
class EnvSet {
 public:
  EnvSet(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSet() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

int64_t add_track(SessionWorld& w, const fs::path& path, const std::string& album) {
  tb::db::NewTrack n;
  n.path = path.string();
  n.title = path.stem().string();
  n.artist = "Band";
  n.album = album;
  n.album_artist = "Band";
  n.format = "MP3";
  n.duration_ms = 1000;
  auto conn = w.st().db.lock();
  auto id = tb::db::upsert_track(*conn, n);
  if (!id) throw std::runtime_error(id.error().full());
  return *id;
}

TEST(FailureLog, AFailedCommandAnswersItsOutermostTextAndLogsItsWholeChainOnce) {
  SessionWorld w;
  const std::string version = tb::slsk::pinned_slskd().version;
  const std::string kPutBack =
      "; the previous settings were put back, and the daemon did not start with them either";
  const fs::path from = w.music() / "in" / "Song.mp3";
  const fs::path taken = w.music() / "out" / "Song.mp3";  // another row's path, no file there
  fs::create_directories(from.parent_path());
  std::ofstream(from) << "not really audio";

  struct Case {
    const char* what;
    std::function<tb::Json()> prepare;  // sets the failure up and answers the command's arguments
    const char* command;
    std::string answer;        // the page's text
    std::string logged;        // what the log line ends with, the whole chain ("" when its last cause varies)
    std::string logged_start;  // where the chain begins in the line
    std::function<void()> after;  // undoes what `prepare` broke, for the cases after it
  };
  std::optional<EnvSet> mb, by_tag, scenario;
  const std::string config_file = (w.dir() / "Tambrel" / "slskd" / "slskd.yml").string();
  const std::string unhealthy = "slskd did not become healthy within 30s (config: " + config_file + "): ";
  const std::string kMatchFailed =
      "musicbrainz request failed: error sending request for url (http://127.0.0.1:1/ws/2/release?query="
      "release%3A%22Night+Songs%22+AND+artist%3A%22Band%22&fmt=json&limit=5)";
  const Case cases[] = {
      {"an organiser move whose row cannot follow the file",
       [&] {
         const int64_t id = add_track(w, from, "Album");
         add_track(w, taken, "Other");
         return tb::Json{{"changes", tb::Json::array({{{"track_id", id},
                                                       {"from", from.string()},
                                                       {"to", taken.string()},
                                                       {"error", nullptr}}})}};
       },
       "organize_apply",
       "updating track path",
       "updating track path: UNIQUE constraint failed: tracks.path",
       "updating track path: ",
       {}},
      {"a release match with MusicBrainz out of reach",
       [&] {
         add_track(w, w.music() / "in" / "Night.mp3", "Night Songs");
         auto conn = w.st().db.lock();
         EXPECT_TRUE(conn->exec("INSERT INTO albums(title, artist) VALUES ('Night Songs', 'Band')").ok());
         mb.emplace("TAMBREL_MUSICBRAINZ_URL", "http://127.0.0.1:1");
         return tb::Json{{"albumId", conn->last_insert_rowid()}};
       },
       // The lookups answer the service's failure in full (the page shows why), so the chain is that text.
       "mb_match_album",
       kMatchFailed,
       kMatchFailed,
       "musicbrainz request failed: ",
       {}},
      {"a release match whose album list cannot be read",
       [&] {
         add_track(w, w.music() / "in" / "Dusk.mp3", "Dusk Songs");
         auto conn = w.st().db.lock();
         EXPECT_TRUE(conn->exec("INSERT INTO albums(title, artist) VALUES ('Dusk Songs', 'Band')").ok());
         const int64_t id = conn->last_insert_rowid();
         EXPECT_TRUE(conn->exec("ALTER TABLE albums RENAME TO albums_elsewhere").ok());
         return tb::Json{{"albumId", id}};
       },
       "mb_match_album", "preparing album list", "preparing album list: no such table: albums",
       "preparing album list: ",
       [&] {
         auto conn = w.st().db.lock();
         EXPECT_TRUE(conn->exec("ALTER TABLE albums_elsewhere RENAME TO albums").ok());
       }},
      // The daemon does not listen before the start's health deadline: the start ends it.
      {"a daemon start whose daemon never becomes healthy",
       [&] {
         scenario.emplace("TB_SLSKD_SCENARIO", R"({"startup":{"delay_ms":120000}})");
         return tb::Json::object();
       },
       "slsk_setup", unhealthy, unhealthy, "slskd did not become healthy within 30s (config: ",
       [&] {
         scenario.reset();
         EXPECT_TRUE(daemon_children().empty());
       }},
      {"a settings change whose daemon restart cannot reach the release host",
       [&] {
         EXPECT_TRUE(tb::app::start_sidecar(w.app()).ok());
         fs::remove(w.dir() / "Tambrel" / "bin" / "slskd");  // gone: the restart fetches it
         by_tag.emplace("TAMBREL_SLSKD_RELEASE_BY_TAG_URL", "http://127.0.0.1:1");
         return tb::Json{{"username", "me"}, {"password", "secret"}};
       },
       "slsk_set_credentials",
       // The previous settings come back, and the daemon cannot start with them either.
       "looking up the published SHA-256 digest of slskd " + version + kPutBack,
       "",
       "looking up the published SHA-256 digest of slskd " + version + kPutBack +
           ": looking up the published SHA-256 digest of slskd " + version + ": fetching slskd release " +
           version + ": ",
       {}},
      {"a daemon start whose release host is out of reach",
       [&] {
         EXPECT_FALSE(
             fs::exists(w.dir() / "Tambrel" / "bin" / "slskd"));  // not installed: the start fetches it
         return tb::Json::object();
       },
       "slsk_setup",
       "looking up the published SHA-256 digest of slskd " + version,
       "",
       "looking up the published SHA-256 digest of slskd " + version + ": fetching slskd release " + version +
           ": ",
       {}},
  };
  std::shared_ptr<tb::app::AppState> st(&w.st(), [](tb::app::AppState*) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tb::Json args = c.prepare();
    const tb::app::Command* cmd = tb::app::find_command(c.command);
    ASSERT_NE(cmd, nullptr);
    LogCapture log;
    auto r = tb::app::run_command(*cmd, tb::app::Call{&w.app(), cmd->name, args, false, st});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.answer);
    const auto lines = log.copy();
    std::vector<std::string> failed, with_chain;
    for (const auto& l : lines) {
      if (l.find("tambrel_lib::commands: command failed") != std::string::npos) failed.push_back(l);
      if (l.find(c.logged_start) != std::string::npos) with_chain.push_back(l);
    }
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(with_chain, failed) << "the chain is logged once, by the dispatcher";
    const std::string& line = failed[0];
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("command=" + std::string(c.command)), std::string::npos) << line;
    const size_t at = line.find("error=" + c.logged_start);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(line.size(), at + 6 + c.logged_start.size()) << "the innermost cause is there: " << line;
    if (!c.logged.empty()) {
      EXPECT_TRUE(line.ends_with("error=" + c.logged)) << line;
    }
    if (c.after) c.after();
  }
  // The organiser's file went back where its row still points.
  EXPECT_TRUE(fs::exists(from));
  EXPECT_FALSE(fs::exists(taken));
}

// Showing a file with no file manager on the bus and no handler for folders: the page gets the
// handler's own text, the log the step it failed in below it.
TEST(FailureLog, AFailedRevealAnswersTheHandlersTextAndLogsTheStepBelowIt) {
  std::string tmpl = (fs::temp_directory_path() / "tb-reveal-XXXXXX").string();
  const fs::path empty = mkdtemp(tmpl.data());
  // GIO finds its handlers through these: none are there.
  EnvSet data_dirs("XDG_DATA_DIRS", empty.string()), data_home("XDG_DATA_HOME", empty.string()),
      config_dirs("XDG_CONFIG_DIRS", empty.string()), config_home("XDG_CONFIG_HOME", empty.string());
  const tb::app::Command* cmd = tb::app::find_command("reveal_in_finder");
  ASSERT_NE(cmd, nullptr);
  LogCapture log;
  const tb::Json args = {{"path", "/nonexistent-tambrel/Album/01.flac"}};
  auto r = tb::app::run_command(*cmd, tb::app::Call{nullptr, cmd->name, args, false});
  ASSERT_FALSE(r.ok());
  const std::string answer = r.error().message();
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(answer.find("opening "), std::string::npos) << answer;
  std::vector<std::string> failed;
  for (const auto& l : log.copy())
    if (l.find("tambrel_lib::commands: command failed") != std::string::npos) failed.push_back(l);
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.copy());
  EXPECT_TRUE(failed[0].ends_with("error=" + answer + ": opening file:///nonexistent-tambrel/Album"))
      << failed[0];
  fs::remove_all(empty);
}

}  // namespace
}  // namespace tbtest
