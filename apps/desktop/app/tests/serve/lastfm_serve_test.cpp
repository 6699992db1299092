// Last.fm through the real program: credentials, login against the stand-in (the token sent, never the
// password; the session key kept in the keyring), logout, restore at start, every error text of the
// login, the now-playing update at track start, the monitor's cadence while the service stalls, and a
// key the service revokes ending the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>

#include "harness.hpp"
#include "tb/core/db/database.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Standin = tbtest::LastfmStandin;

// A session bus with an unlocked keyring of its own, so that the session key stored at login is still
// there at the restart: every settings save of a program removes the secrets it does not hold, and the
// other tests of the run share the run's keyring.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    std::string tmpl = (fs::temp_directory_path() / "tb-keyring-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
             "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 100000",
             nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, out_)) throw std::runtime_error("no private session bus");
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~PrivateKeyring() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  std::string home_, address_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The program pointed at the stand-in, keeping its secrets on the session bus at `bus` (none: the
// environment's).
Tambrel::Options options_for(const Standin& lf, std::optional<std::string> bus = std::nullopt) {
  Tambrel::Options o;
  o.env["TAMBREL_LASTFM_URL"] = lf.url();
  if (bus) o.env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  return o;
}

Json status(Tambrel& t) {
  return t.ipc("lastfm_status")["value"];
}

std::string error_of(const Json& envelope) {
  return envelope["ok"] == false ? envelope["error"].get<std::string>() : "<ok " + envelope.dump() + ">";
}

TEST(ServeLastfm, LoginLogoutStatusAndRestore) {
  Standin lf;
  PrivateKeyring keyring;
  std::string tmpl = (fs::temp_directory_path() / "tb-lastfm-XXXXXX").string();
  const std::string data = mkdtemp(tmpl.data());
  Tambrel::Options o = options_for(lf, keyring.address());
  o.env["XDG_DATA_HOME"] = data;  // kept across the restart
  auto t = std::make_unique<Tambrel>(o);
  EXPECT_EQ(status(*t), (Json{{"configured", false}, {"connected", false}, {"username", nullptr}}));
  EXPECT_EQ(error_of(t->ipc("lastfm_login", {{"username", "listener"}, {"password", "x"}})),
            "set your last.fm API key in Settings first");

  ASSERT_EQ(t->ipc("lastfm_set_api_credentials", {{"apiKey", "KEY"}, {"apiSecret", "SECRET"}})["ok"], true);
  EXPECT_EQ(status(*t), (Json{{"configured", true}, {"connected", false}, {"username", nullptr}}));

  EXPECT_EQ(error_of(t->ipc("lastfm_login", {{"username", "listener"}, {"password", "wrong"}})),
            "last.fm error 4: Authentication Failed - You do not have permissions to access the service");

  t->listen_events();
  Json ok = t->ipc("lastfm_login", {{"username", "listener"}, {"password", "pa ss\xc3\xa9"}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  auto ev = t->wait_event("lastfm://status", 60s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(Json::parse(ev->data),
            (Json{{"configured", true}, {"connected", true}, {"username", "listener"}}));
  EXPECT_EQ(status(*t), Json::parse(ev->data));

  // The bodies carry the token, never the password; the session key stays out of the settings file.
  for (const std::string& b : lf.bodies()) {
    EXPECT_EQ(b.find("password"), std::string::npos) << b;
    EXPECT_EQ(b.find("pa+ss"), std::string::npos) << b;
  }
  EXPECT_NE(lf.bodies().back().find("authToken="), std::string::npos);
  const std::string toml = tbtest::read_file(data + "/Tambrel/config.toml");
  EXPECT_EQ(toml.find("SESSION-1"), std::string::npos) << toml;
  EXPECT_NE(toml.find("listener"), std::string::npos) << toml;

  // A restart restores the session from the four stored values (the key from the keyring).
  t.reset();
  t = std::make_unique<Tambrel>(o);
  EXPECT_EQ(status(*t), (Json{{"configured", true}, {"connected", true}, {"username", "listener"}}));

  ASSERT_EQ(t->ipc("lastfm_logout")["ok"], true);
  EXPECT_EQ(status(*t), (Json{{"configured", true}, {"connected", false}, {"username", "listener"}}));
  t.reset();
  t = std::make_unique<Tambrel>(o);
  EXPECT_EQ(status(*t)["connected"], false);  // the key is gone from the store too
  t.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
}

// Without a Secret Service the secret cannot be stored: the save fails and nothing of it is kept, so
// the key is neither reported as configured nor used to sign a login.
TEST(ServeLastfm, CredentialsTheKeyringCannotStoreAreNotKept) {
  Standin lf;
  Tambrel t(options_for(lf, "unix:path=/nonexistent/tambrel-no-bus"));
  const std::string config = t.data_home() + "/Tambrel/config.toml";
  const std::string before = tbtest::read_file(config);
  const Json saved = t.ipc("lastfm_set_api_credentials", {{"apiKey", "KEY"}, {"apiSecret", "SECRET"}});
  EXPECT_EQ(saved["ok"], false) << saved.dump();
  EXPECT_EQ(status(t), (Json{{"configured", false}, {"connected", false}, {"username", nullptr}}));
  EXPECT_EQ(error_of(t.ipc("lastfm_login", {{"username", "listener"}, {"password", "pa ss\xc3\xa9"}})),
            "set your last.fm API key in Settings first");
  EXPECT_EQ(t.ipc("get_config")["value"]["lastfm"]["api_key"], nullptr);
  EXPECT_EQ(tbtest::read_file(config), before);
  EXPECT_TRUE(lf.bodies().empty());
}

// Credentials an older settings file holds in the clear are loaded without a keyring; a replacement the
// keyring cannot store leaves them in use, reported and on disk as they were.
TEST(ServeLastfm, AReplacementTheKeyringCannotStoreKeepsTheOldCredentials) {
  Standin lf;
  std::string tmpl = (fs::temp_directory_path() / "tb-lastfm-XXXXXX").string();
  const std::string data = mkdtemp(tmpl.data());
  const std::string config = data + "/Tambrel/config.toml";
  fs::create_directories(data + "/Tambrel");
  std::ofstream(config) << "[lastfm]\napi_key = \"KEY\"\napi_secret = \"SECRET\"\nusername = \"listener\"\n"
                           "session_key = \"SESSION-1\"\n";
  const std::string before = tbtest::read_file(config);
  {
    Tambrel::Options o = options_for(lf, "unix:path=/nonexistent/tambrel-no-bus");
    o.env["XDG_DATA_HOME"] = data;
    Tambrel t(o);
    const Json connected = {{"configured", true}, {"connected", true}, {"username", "listener"}};
    ASSERT_EQ(status(t), connected);
    const Json replaced = t.ipc("lastfm_set_api_credentials", {{"apiKey", "KEY2"}, {"apiSecret", "SECRET2"}});
    EXPECT_EQ(replaced["ok"], false) << replaced.dump();
    EXPECT_EQ(status(t), connected);
    const Json lastfm = t.ipc("get_config")["value"]["lastfm"];
    EXPECT_EQ(lastfm["api_key"], "KEY") << lastfm.dump();
    EXPECT_EQ(lastfm["api_secret"], "SECRET") << lastfm.dump();
    EXPECT_EQ(tbtest::read_file(config), before);
    // A login still signs with the old pair: the service accepts it (only the session's save then fails).
    const std::string login =
        error_of(t.ipc("lastfm_login", {{"username", "listener"}, {"password", "pa ss\xc3\xa9"}}));
    EXPECT_EQ(login.rfind("saving last.fm session: ", 0), 0u) << login;
    ASSERT_FALSE(lf.bodies().empty());
    EXPECT_NE(lf.bodies().back().find("api_key=KEY&"), std::string::npos) << lf.bodies().back();
    EXPECT_EQ(tbtest::read_file(config), before);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
}

TEST(ServeLastfm, LoginErrorTexts) {
  Standin lf;
  Tambrel t(options_for(lf));
  ASSERT_EQ(t.ipc("lastfm_set_api_credentials", {{"apiKey", "KEY"}, {"apiSecret", "SECRET"}})["ok"], true);
  struct Case {
    std::string mode;
    std::string prefix;  // the answer starts with this
  };
  const Case cases[] = {
      {"html503", "invalid last.fm response: "},
      {"empty500", "last.fm error 0: unknown"},
      {"array", "last.fm returned no session"},
      {"no_session", "last.fm returned no session"},
      {"session_no_key", "last.fm returned no session key"},
  };
  const Json args = {{"username", "listener"}, {"password", "pa ss\xc3\xa9"}};
  for (const Case& c : cases) {
    lf.mode(c.mode);
    std::string e = error_of(t.ipc("lastfm_login", args));
    EXPECT_EQ(e.substr(0, c.prefix.size()), c.prefix) << c.mode << ": " << e;
    if (c.prefix.back() != ' ') {
      EXPECT_EQ(e, c.prefix) << c.mode;
    }
  }
  // A wrong secret: the service recomputes the signature.
  lf.mode("normal");
  ASSERT_EQ(t.ipc("lastfm_set_api_credentials", {{"apiKey", "KEY"}, {"apiSecret", "other"}})["ok"], true);
  EXPECT_EQ(error_of(t.ipc("lastfm_login", args)), "last.fm error 13: Invalid method signature supplied");
  EXPECT_EQ(status(t)["connected"], false);

  // No service at all.
  lf.stop();
  std::string e = error_of(t.ipc("lastfm_login", args));
  EXPECT_EQ(e.rfind("last.fm request failed: ", 0), 0u) << e;
}

// Plays a generated tone; gives its track id.
int64_t play_tone(Tambrel& t, double secs) {
  const fs::path music = fs::path(t.data_home()) / "music";
  fs::create_directories(music);
  const std::string file = (music / "tone.flac").string();
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=44100:d=" + std::to_string(secs) +
      "' -metadata title=Tone -metadata artist=Someone -c:a flac '" + file + "'";
  if (std::system(cmd.c_str()) != 0) return 0;
  t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}});
  t.ipc("scan_library");
  if (!t.wait_event("scan://done", 60s)) return 0;
  Json tracks = t.ipc("all_tracks")["value"];
  if (tracks.size() != 1) return 0;
  Json r = t.ipc("set_queue_and_play", Json{{"trackIds", Json::array({tracks[0]["id"]})}});
  return r["ok"] == true ? tracks[0]["id"].get<int64_t>() : 0;
}

void connect(Tambrel& t) {
  ASSERT_EQ(t.ipc("lastfm_set_api_credentials", {{"apiKey", "KEY"}, {"apiSecret", "SECRET"}})["ok"], true);
  Json ok = t.ipc("lastfm_login", {{"username", "listener"}, {"password", "pa ss\xc3\xa9"}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
}

// A program logged in to the stand-in with a keyring of its own, its events read from the start.
struct LoggedIn {
  Standin lf;
  PrivateKeyring keyring;
  Tambrel t{options_for(lf, keyring.address())};
  LoggedIn() {
    t.listen_events();
    connect(t);
  }
};

TEST(ServeLastfm, NowPlayingAtTrackStartWhileTheServiceStallsTheCadenceHolds) {
  ASSERT_TRUE(std::getenv("TB_PULSE")) << "needs the PulseAudio server of scripts/test-env";
  LoggedIn in;
  Standin& lf = in.lf;
  Tambrel& t = in.t;
  lf.mode("delay:10000");  // every request now takes 10 s
  ASSERT_NE(play_tone(t, 8), 0);

  // Position events keep coming while the now-playing request hangs (the bound leaves a loaded machine room).
  std::vector<std::chrono::steady_clock::time_point> at;
  for (size_t n = 1; n < 400 && at.size() < 8; ++n) {
    auto e = t.wait_nth_event("player://event", n, 60s);
    ASSERT_TRUE(e) << "no player event " << n;
    if (Json::parse(e->data)["kind"] == "position") at.push_back(e->at);
  }
  ASSERT_EQ(at.size(), 8u);
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_LT(at[i] - at[i - 1], 5000ms) << i;  // a blocked thread would leave the 10 s gap

  // The update went out at the track's start, signed, with the track's tags.
  std::string body;
  for (const std::string& b : lf.bodies())
    if (b.find("method=track.updateNowPlaying") != std::string::npos) body = b;
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find("artist=Someone"), std::string::npos) << body;
  EXPECT_NE(body.find("track=Tone"), std::string::npos) << body;
  EXPECT_NE(body.find("duration=8"), std::string::npos) << body;
  EXPECT_NE(body.find("sk=SESSION-1"), std::string::npos) << body;
}

// Loved marks are the library's own: a bulk edit of 100,000 of them answers, and sets them, while the
// logged-in session's service reads every request and never answers. The answer must come while the
// service still holds the track's update: a bulk edit that waited behind it would answer only once the
// program gave the request up (after 30 s), and its connection would be closed by then.
TEST(ServeLastfm, BulkLovedMarksAnswerWhileTheServiceNeverAnswers) {
  ASSERT_TRUE(std::getenv("TB_PULSE")) << "needs the PulseAudio server of scripts/test-env";
  LoggedIn in;
  Standin& lf = in.lf;
  Tambrel& t = in.t;
  lf.mode("silent");
  ASSERT_NE(play_tone(t, 8), 0);
  // The track's now-playing update has reached the service, which holds it.
  auto held = [&] {
    for (const std::string& b : lf.bodies())
      if (b.find("method=track.updateNowPlaying") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held());
  const std::vector<int> ports = lf.held_ports();
  ASSERT_FALSE(ports.empty());
  const int update_port = ports.front();
  ASSERT_TRUE(tbtest::tcp_established(update_port, lf.port())) << "the held update's connection is not open";

  auto db = tb::db::open_database(t.data_home() + "/Tambrel/library.db");
  ASSERT_TRUE(db) << db.error().full();
  ASSERT_TRUE(
      db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
               "INSERT INTO tracks(path, title, duration_ms, format) "
               "SELECT '/elsewhere/' || i || '.flac', 'T' || i, 1000, 'FLAC' FROM n"));
  Json ids = Json::array();
  {
    auto st = db->prepare("SELECT id FROM tracks ORDER BY id");
    ASSERT_TRUE(st) << st.error().full();
    while (true) {
      auto row = st->step();
      ASSERT_TRUE(row) << row.error().full();
      if (!*row) break;
      ids.push_back(st->row().get_i64(0));
    }
  }
  ASSERT_EQ(ids.size(), 100000u);
  EXPECT_EQ(t.ipc("bulk_set_loved", {{"trackIds", ids}, {"loved", true}}),
            (Json{{"ok", true}, {"value", 100000}}));
  EXPECT_TRUE(tbtest::tcp_established(update_port, lf.port()))
      << "the bulk edit answered only after the program had given up the held update";
  auto loved = db->prepare("SELECT count(*) FROM tracks WHERE loved = 1");
  ASSERT_TRUE(loved) << loved.error().full();
  ASSERT_TRUE(loved->step().ok());
  EXPECT_EQ(loved->row().get_i64(0), 100000);
}

TEST(ServeLastfm, ARevokedSessionKeyDisconnects) {
  ASSERT_TRUE(std::getenv("TB_PULSE")) << "needs the PulseAudio server of scripts/test-env";
  Standin lf;
  PrivateKeyring keyring;
  Tambrel t(options_for(lf, keyring.address()));
  connect(t);
  t.listen_events();
  lf.mode("revoked");
  ASSERT_NE(play_tone(t, 2), 0);
  auto ev = t.wait_event("lastfm://status", 60s);
  ASSERT_TRUE(ev) << t.stdout_text();
  EXPECT_EQ(Json::parse(ev->data),
            (Json{{"configured", true}, {"connected", false}, {"username", "listener"}}));
  EXPECT_EQ(status(t)["connected"], false);
  // No credential in the log.
  const std::string log = t.stdout_text();
  EXPECT_EQ(log.find("SESSION-1"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
}

}  // namespace
