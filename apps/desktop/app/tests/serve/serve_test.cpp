// The real `tambrel --serve`, driven over HTTP on 127.0.0.1 in a private data folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "tb/app/command.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/transfers.hpp"

using namespace std::chrono_literals;
using tb::Json;
using tbtest::Tambrel;

namespace {

Json ok_value(const Json& envelope) {
  EXPECT_EQ(envelope.value("ok", false), true) << envelope.dump();
  return envelope.contains("value") ? envelope["value"] : Json();
}
std::string error_text(const Json& envelope) {
  EXPECT_EQ(envelope.value("ok", true), false) << envelope.dump();
  return envelope.contains("error") && envelope["error"].is_string() ? envelope["error"].get<std::string>()
                                                                     : "";
}

TEST(ServeMode, AnswersTheVersionAndCreatesTheDatabase) {
  Tambrel t;
  EXPECT_EQ(ok_value(t.ipc("get_app_version")), Json("0.1.52"));
  EXPECT_TRUE(std::filesystem::exists(t.data_home() + "/Tambrel/library.db"));
  // No settings file: the defaults are used and nothing is written.
  EXPECT_FALSE(std::filesystem::exists(t.data_home() + "/Tambrel/config.toml"));
}

// A removal the last run had under way when it ended (killed between marking it and the daemon's
// answer) would hide its download from the history for good: the start drops that mark, and keeps the
// marks of removals that finished.
TEST(ServeMode, StartDropsTheMarksOfRemovalsTheLastRunLeftUnfinished) {
  char tmpl[] = "/tmp/tb-serve-marks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::string db_path = home + "/Tambrel/library.db";
  {
    auto conn = tb::db::open_database(db_path);
    ASSERT_TRUE(conn) << conn.error().full();
    ASSERT_TRUE(tb::db::note_transfer_removed(*conn, "ann", "Music\\a.flac", 1000).ok());
    ASSERT_TRUE(
        tb::db::note_transfer_removed(*conn, "bob", "Music\\b.flac", tb::db::kTransferRemovalPending).ok());
  }
  {
    Tambrel::Options o;
    o.env["XDG_DATA_HOME"] = home;
    Tambrel t(o);
    EXPECT_EQ(ok_value(t.ipc("get_app_version")), Json("0.1.52"));
    auto conn = tb::db::open_database(db_path);
    ASSERT_TRUE(conn) << conn.error().full();
    auto marks = tb::db::transfer_removals(*conn);
    ASSERT_TRUE(marks) << marks.error().full();
    ASSERT_EQ(marks->size(), 1u);
    EXPECT_EQ((*marks)[0].username, "ann");
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// The window libraries belong to the window module alone; the decoders and the sound library load with
// the first file played, the HTTP library with the first request: serve mode answers without any of them.
TEST(ServeMode, AnswersWithoutLoadingTheWindowPlaybackOrHttpLibraries) {
  Tambrel t;
  EXPECT_EQ(ok_value(t.ipc("get_app_version")), Json("0.1.52"));
  std::ifstream maps("/proc/" + std::to_string(t.pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::string line;
  int shared_objects = 0;
  while (std::getline(maps, line)) {
    if (line.find(".so") != std::string::npos) ++shared_objects;
    for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "tambrel-window",
                            "libavformat", "libavcodec", "libcubeb", "libcurl"})
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
  }
  EXPECT_GT(shared_objects, 0);  // the maps were read, not an empty file
}

TEST(ServeMode, GetConfigOnAFreshInstallHasEveryDefault) {
  Tambrel t;
  Json c = ok_value(t.ipc("get_config"));
  const std::string base = t.data_home() + "/Tambrel";
  Json expect = Json::parse(R"({"music_folders":[],"download_dir":"","incomplete_dir":"",
    "slskd":{"bin_path":null,"data_dir":""},"external_slskd":null,
    "playback":{"volume":1.0,"gapless":true,"replaygain_enabled":false,"replaygain_preamp_db":0.0,
                "eq_bands":[0.0,0.0,0.0,0.0,0.0]},
    "soulseek":{"username":null,"share_folders":[],"upload_slots":1,"download_slots":2,
                "upload_speed_limit_kbps":1000,"download_speed_limit_kbps":1000,"auto_join_rooms":[],
                "sharing_paused":false,"keep_chat_history":true},
    "lastfm":{"api_key":null,"api_secret":null,"username":null},
    "organize":{"pattern":"%albumartist%/%album%/%track% - %title%","auto_organize_downloads":false}})");
  expect["download_dir"] = base + "/downloads";
  expect["incomplete_dir"] = base + "/incomplete";
  expect["slskd"]["data_dir"] = base + "/slskd";
  EXPECT_EQ(c.dump(), expect.dump());
}

TEST(ServeMode, GetConfigCarriesTheApiSecretButNoOtherSecret) {
  Tambrel::Options o;
  o.config_toml = R"(music_folders = []
[external_slskd]
url = "http://127.0.0.1:5030"
api_key = "ext-key-never-sent"
[soulseek]
username = "me"
password = "slsk-password-never-sent"
[lastfm]
api_key = "lf-key"
api_secret = "lf-secret-sent"
username = "lfuser"
session_key = "lf-session-never-sent"
)";
  Tambrel t(o);
  Json c = ok_value(t.ipc("get_config"));
  const std::string text = c.dump();
  EXPECT_EQ(c["lastfm"].dump(), R"({"api_key":"lf-key","api_secret":"lf-secret-sent","username":"lfuser"})");
  EXPECT_EQ(c["external_slskd"].dump(), R"({"url":"http://127.0.0.1:5030"})");
  EXPECT_FALSE(c["soulseek"].contains("password"));
  EXPECT_FALSE(c["lastfm"].contains("session_key"));
  for (const char* s : {"ext-key-never-sent", "slsk-password-never-sent", "lf-session-never-sent"})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
  // Nor do they reach the log.
  for (const char* s :
       {"ext-key-never-sent", "slsk-password-never-sent", "lf-session-never-sent", "lf-secret-sent"})
    EXPECT_EQ(t.stdout_text().find(s), std::string::npos) << s;
}

TEST(ServeMode, SettingsCommandsChangeTheLiveRecordAndTheFile) {
  Tambrel t;
  EXPECT_EQ(ok_value(t.ipc("set_music_folders", {{"folders", {"/music/b", "/music/a"}}})), Json(nullptr));
  EXPECT_EQ(ok_value(t.ipc("set_organize_config", {{"pattern", "%title%"}, {"autoOrganizeDownloads", true}})),
            Json(nullptr));
  // A pattern that gives no file name is refused and stores nothing.
  EXPECT_EQ(error_text(t.ipc("set_organize_config", {{"pattern", ""}, {"autoOrganizeDownloads", false}})),
            "the organiser pattern is empty");
  Json c = ok_value(t.ipc("get_config"));
  EXPECT_EQ(c["music_folders"].dump(), R"(["/music/b","/music/a"])");
  EXPECT_EQ(c["organize"].dump(), R"({"pattern":"%title%","auto_organize_downloads":true})");
  std::string file = tbtest::read_file(t.data_home() + "/Tambrel/config.toml");
  EXPECT_NE(file.find("/music/b"), std::string::npos) << file;
  EXPECT_NE(file.find("auto_organize_downloads = true"), std::string::npos) << file;
  // An empty list is stored as such.
  EXPECT_EQ(ok_value(t.ipc("set_music_folders", {{"folders", Json::array()}})), Json(nullptr));
  EXPECT_EQ(ok_value(t.ipc("get_config"))["music_folders"], Json::array());
}

// Every open page follows the settings and the playlists: a save of either tells every event stream,
// and a refused change tells none.
TEST(ServeMode, SettingsSavesAndPlaylistChangesReachEveryEventStream) {
  Tambrel t;
  t.listen_events();
  // Give the stream its first event so that it is known to be open.
  EXPECT_EQ(
      ok_value(t.ipc("set_organize_config", {{"pattern", "%title%"}, {"autoOrganizeDownloads", false}})),
      Json(nullptr));
  ASSERT_TRUE(t.wait_nth_event("config://changed", 1, 10s));
  struct Case {
    std::string what, cmd;
    Json args;
    std::string event;  // the event it must push
  } cases[] = {
      {"the organiser's settings",
       "set_organize_config",
       {{"pattern", "%artist%"}, {"autoOrganizeDownloads", true}},
       "config://changed"},
      {"the equaliser", "player_set_eq", {{"bands", {1, 2, 3, 4, 5}}}, "config://changed"},
      {"the music folders", "set_music_folders", {{"folders", Json::array()}}, "config://changed"},
      {"a new playlist", "create_playlist", {{"name", "Mix"}}, "playlists://changed"},
  };
  std::size_t configs = 1, playlists = 0;
  for (auto& c : cases) {
    std::size_t& n = c.event == "config://changed" ? configs : playlists;
    Json r = t.ipc(c.cmd, c.args);
    ASSERT_TRUE(r.value("ok", false)) << c.what << ": " << r.dump();
    auto ev = t.wait_nth_event(c.event, ++n, 10s);
    ASSERT_TRUE(ev) << c.what;
    EXPECT_EQ(ev->data, "null") << c.what;
  }
  const int64_t id = ok_value(t.ipc("list_playlists"))[0]["id"].get<int64_t>();
  for (auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"rename_playlist", {{"id", id}, {"name", "Mix 2"}}}, {"delete_playlist", {{"id", id}}}}) {
    ASSERT_TRUE(t.ipc(cmd, args).value("ok", false)) << cmd;
    ASSERT_TRUE(t.wait_nth_event("playlists://changed", ++playlists, 10s)) << cmd;
  }
  // Refused: nothing changed, nothing told. The stream keeps its order, so once the event of a later
  // change has come, one the refusal had pushed would have come before it.
  EXPECT_FALSE(
      t.ipc("set_organize_config", {{"pattern", ""}, {"autoOrganizeDownloads", false}}).value("ok", true));
  EXPECT_FALSE(t.ipc("create_playlist", {{"name", 5}}).value("ok", true));
  ASSERT_TRUE(t.ipc("create_playlist", {{"name", "After"}}).value("ok", false));
  ASSERT_TRUE(t.wait_nth_event("playlists://changed", ++playlists, 10s));
  EXPECT_FALSE(t.wait_nth_event("playlists://changed", playlists + 1, 0ms));
  EXPECT_FALSE(t.wait_nth_event("config://changed", configs + 1, 0ms));
  // Nothing organised yet: nothing to undo.
  EXPECT_EQ(ok_value(t.ipc("organize_undo_size")), Json(0));
}

// The live settings are what the next start will read: a change that could not be saved is not kept.
TEST(ServeMode, AFailedSaveAnswersItsOutermostTextAndLeavesTheLiveSettingsAsTheFileHoldsThem) {
  Tambrel t;
  // A folder where the settings file should go makes the final rename fail.
  std::filesystem::create_directories(t.data_home() + "/Tambrel/config.toml/blocker");
  std::string e = error_text(t.ipc("set_music_folders", {{"folders", {"/new/folder"}}}));
  EXPECT_EQ(e, "writing config file");
  EXPECT_EQ(ok_value(t.ipc("get_config"))["music_folders"].dump(), "[]");
  EXPECT_EQ(error_text(t.ipc("set_organize_config", {{"pattern", "x"}, {"autoOrganizeDownloads", false}})),
            "writing config file");
  EXPECT_EQ(ok_value(t.ipc("get_config"))["organize"]["pattern"],
            Json("%albumartist%/%album%/%track% - %title%"));
}

TEST(ServeMode, UnknownNamesAreNotFound) {
  Tambrel t;
  for (const char* name : {"get_Config", "get_config ", "get_confi", "nope", "a_name_of_exactly_25_byte",
                           "plugin_like_but_unknown_x"}) {
    EXPECT_EQ(error_text(t.ipc(name)), std::string("Command ") + name + " not found");
  }
}

struct ArgCase {
  const char* cmd;
  const char* args;
  const char* answer;  // the error text, or (with ok) the JSON value
  bool ok;
};

// The argument-kind rules over the real call path. Commands of subsystems that have not landed in the
// table yet are reported and passed over; every case runs once its command is there.
TEST(ServeMode, ArgumentKindsAndTheFirstFailingParameter) {
  const ArgCase cases[] = {
      {"recently_added", R"({"limit":10.0})",
       "invalid args `limit` for command `recently_added`: invalid type: floating point `10.0`, expected an "
       "integer "
       "from 0 to 4294967295",
       false},
      {"all_tracks_paged", R"({"offset":2.0,"limit":5})",
       "invalid args `offset` for command `all_tracks_paged`: invalid type: floating point `2.0`, expected "
       "an "
       "integer from 0 to 4294967295",
       false},
      {"set_soulseek_limits",
       R"({"uploadSlots":70000,"downloadSlots":1,"uploadSpeedLimitKbps":1,"downloadSpeedLimitKbps":1})",
       "invalid args `uploadSlots` for command `set_soulseek_limits`: invalid value: integer `70000`, "
       "expected an "
       "integer from 0 to 65535",
       false},
      {"player_queue_remove_at", R"({"index":-1})",
       "invalid args `index` for command `player_queue_remove_at`: invalid value: integer `-1`, expected an "
       "integer "
       "from 0 to 18446744073709551615",
       false},
      {"track_set_rating", R"({"id":1})",
       "invalid args `rating` for command `track_set_rating`: command track_set_rating missing required key "
       "rating",
       false},
      {"track_set_rating", R"({"id":"1","rating":-1})",
       "invalid args `id` for command `track_set_rating`: invalid type: string \"1\", expected a 64-bit "
       "signed "
       "integer",
       false},
      {"track_set_rating", R"({"trackId":1,"rating":1})",
       "invalid args `id` for command `track_set_rating`: command track_set_rating missing required key id",
       false},
      {"set_organize_config", R"({"pattern":5,"autoOrganizeDownloads":"x"})",
       "invalid args `pattern` for command `set_organize_config`: invalid type: integer `5`, expected a "
       "string",
       false},
      {"set_organize_config", R"({"pattern":"p"})",
       "invalid args `autoOrganizeDownloads` for command `set_organize_config`: command set_organize_config "
       "missing "
       "required key autoOrganizeDownloads",
       false},
      {"set_music_folders", R"({"folders":["/a",1]})",
       "invalid args `folders` for command `set_music_folders`: invalid type: integer `1`, expected a string",
       false},
      {"reveal_in_finder", R"({"path":null})",
       "invalid args `path` for command `reveal_in_finder`: invalid type: null, expected a string", false},
      {"get_app_version", R"({"extra":[1,2]})", R"("0.1.52")", true},
      {"set_organize_config", R"({"pattern":"%title%","autoOrganizeDownloads":false,"unused":1})", "null",
       true},
  };
  Tambrel t;
  int ran = 0;
  for (const ArgCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.cmd) + " " + tc.args);
    if (!tb::app::find_command(tc.cmd)) {
      std::printf("  (not in the table yet: %s)\n", tc.cmd);
      continue;
    }
    ++ran;
    Json env = t.ipc(tc.cmd, Json::parse(tc.args));
    if (tc.ok)
      EXPECT_EQ(ok_value(env).dump(), Json::parse(tc.answer).dump());
    else
      EXPECT_EQ(error_text(env), tc.answer);
  }
  EXPECT_GE(ran, 6);
}

TEST(ServeMode, AWrongOrMissingTokenIsRefused) {
  Tambrel t;
  const std::string body = R"({"cmd":"get_app_version","args":{}})";
  EXPECT_EQ(t.post_status("/ipc", "wrong", body), 401);
  EXPECT_EQ(t.post_status("/ipc", "", body), 401);
  EXPECT_EQ(t.post_status("/ipc", t.token(), body), 200);
  EXPECT_EQ(t.get_status("/events?token=wrong"), 401);
  EXPECT_EQ(t.get_status("/events"), 401);
}

TEST(ServeMode, ABrokenSettingsFileEndsTheProcessWithTheSetupText) {
  Tambrel::Options o;
  o.config_toml = "music_folders = [\n[[[ not toml\n";
  o.wait_ready = false;
  Tambrel t(o);
  auto st = t.wait_exit(15s);
  ASSERT_TRUE(st.has_value()) << "still running";
  EXPECT_FALSE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_NE(
      t.stderr_text().find("Failed to setup app: error encountered during setup hook: parsing config file"),
      std::string::npos)
      << t.stderr_text();
}

TEST(ServeMode, ExitWithoutADaemonPushesTheStoppedStatus) {
  Tambrel t;
  t.listen_events();
  ok_value(t.ipc("get_app_version"));
  auto st = t.signal_and_wait(SIGTERM, 10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  auto ev = t.wait_event("slsk://status", 1s);
  ASSERT_TRUE(ev.has_value()) << t.stdout_text();
  EXPECT_EQ(ev->data, R"({"connected":false,"logged_in":false,"running":false})");
}

// A client that holds the token and keeps many event streams open without reading a byte of them.
TEST(ServeMode, UnreadEventStreamsLeaveEveryOtherCallAnswering) {
  Tambrel t;
  std::vector<int> streams;
  const std::string head = "GET /events?token=" + t.token() +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port()) + "\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << i;
    // Taken up by the server (its answer is waiting, unread, or the stream was already ended).
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << i;
    streams.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    Json env = t.ipc("get_player_state");
    answered += env.value("ok", false) && env["value"].is_object();
  }
  EXPECT_EQ(answered, 50);
  for (int fd : streams) close(fd);
}

}  // namespace
