// Last.fm: the signature and the form body, how an answer is read, and the scrobble window counted in
// time actually played.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "../../src/lastfm/lastfm_answer.hpp"
#include "library_fixture.hpp"
#include "tb/app/lastfm/lastfm.hpp"
#include "tb/app/lastfm/status.hpp"
#include "tbtest/md5_hex.hpp"

using namespace tb::app;

namespace {

using tbtest::md5_hex;

TEST(LastfmSign, NamesAndValuesInByteOrderThenTheSecret) {
  struct Case {
    LastfmParams params;
    std::string signed_text;
  };
  const Case cases[] = {
      {{{"method", "track.scrobble"}, {"api_key", "K"}, {"sk", "S"}}, "api_keyKmethodtrack.scrobbleskS"},
      // An empty value still puts its name into the signed text.
      {{{"album", ""}, {"api_key", "K"}}, "albumapi_keyK"},
      // Byte order: upper case before lower case, "_" between them.
      {{{"b", "1"}, {"B", "2"}, {"_", "3"}}, "B2_3b1"},
      // Text outside ASCII is signed as its UTF-8 bytes.
      {{{"artist", "Bj\xc3\xb6rk"}}, "artistBj\xc3\xb6rk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastfm_sign(c.params, "secret"), md5_hex(c.signed_text + "secret")) << c.signed_text;
  }
  LastfmParams p{{"method", "m"}, {"api_key", "k"}};
  const std::string before = lastfm_sign(p, "s");
  lastfm_sign_in_place(p, "s");
  EXPECT_EQ(p["api_sig"], before);
  EXPECT_EQ(p["format"], "json");
  EXPECT_EQ(before.size(), 32u);
}

TEST(LastfmSign, FormBodyIsTheWhatwgEncodingInByteOrder) {
  LastfmParams p{{"track", "A b*-._~&=+/"},
                 {"artist", "Bj\xc3\xb6rk"},
                 {"album", ""},
                 {"method", "track.scrobble"},
                 {"timestamp", "12"},
                 {"sk", "s"},
                 {"api_key", "k"}};
  lastfm_sign_in_place(p, "x");
  std::string body = lastfm_form_body(p);
  EXPECT_EQ(body, "album=&api_key=k&api_sig=" + p["api_sig"] +
                      "&artist=Bj%C3%B6rk&format=json&method=track.scrobble&sk=s&timestamp=12"
                      "&track=A+b*-._%7E%26%3D%2B%2F");
}

TEST(LastfmSign, LoginTokenIsMd5OfNameAndPasswordDigest) {
  EXPECT_EQ(lastfm_auth_token("user", "pa ss"), md5_hex("user" + md5_hex("pa ss")));
}

TEST(LastfmAnswer, StatusAndBodyTable) {
  struct Case {
    long status;
    std::string body;
    std::string expect;  // the value's dump, or "error: " + the whole chain
    int64_t code;
  };
  const Case cases[] = {
      {200, R"({"session":{"key":"k"}})", R"({"session":{"key":"k"}})", 0},
      {200, "[]", "[]", 0},
      {200, R"({"error":9,"message":"Invalid session key"})", "error: last.fm error 9: Invalid session key",
       9},
      {500, "{}", "error: last.fm error 0: unknown", 0},
      {200, R"({"error":"6","message":"x"})", "error: last.fm error 0: x", 0},
      {400, R"({"error":6.0,"message":5})", "error: last.fm error 0: unknown", 0},
      {400, R"({"error":99999999999999999999})", "error: last.fm error 0: unknown", 0},
      {403, R"({"error":-4,"message":"m"})", "error: last.fm error -4: m", -4},
      {404, R"("text")", "error: last.fm error 0: unknown", 0},
      // The service's words are outside text: cut to 200 bytes and escaped before they reach an answer.
      {400, R"({"error":8,"message":")" + std::string(10'000'000, 'x') + "\"}",
       "error: last.fm error 8: " + std::string(200, 'x') + "… (10000000 bytes)", 8},
      {400, R"({"error":8,"message":"two\nlines"})", "error: last.fm error 8: two\\nlines", 8},
  };
  for (const Case& c : cases) {
    auto r = lastfm_answer(c.status, c.body);
    std::string got = r ? r->dump() : "error: " + r.error().full();
    EXPECT_EQ(got, c.expect) << c.status << " " << c.body;
    if (!r) {
      EXPECT_EQ(lastfm_error_code(r.error()), c.code);
    }
  }
  for (auto [status, body] :
       {std::pair<long, std::string>{503, "<html>down</html>"}, {204, ""}, {200, "{"}}) {
    auto r = lastfm_answer(status, body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "invalid last.fm response");
    EXPECT_GT(r.error().chain().size(), 1u);  // the reader's own text below it
    EXPECT_EQ(lastfm_error_code(r.error()), 0);
  }
}

// Fills the two Last.fm hooks and records their calls.
struct Recorder {
  std::vector<std::string> calls;
  void attach(AppState& st) {
    st.wiring.lastfm_now_playing.set(
        [this](std::string artist, std::string title, std::string album, uint64_t d, LastfmCredentials c) {
          calls.push_back("now " + artist + "/" + title + "/" + album + "/" + std::to_string(d) + "/" +
                          c.session_key);
        });
    st.wiring.lastfm_scrobble.set([this](QueueTrack e, int64_t started, LastfmCredentials) {
      calls.push_back("scrobble " + e.title.value_or("") + " " + std::to_string(started));
    });
  }
};

QueueTrack track(const char* title, std::optional<double> duration) {
  QueueTrack t;
  t.id = 0;
  t.path = std::string("/m/") + title + ".flac";
  t.title = title;
  t.duration = duration;
  return t;
}

class ScrobbleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    LastfmSession s;
    s.api_key = "k";
    s.api_secret = "s";
    s.session_key = "sk";
    *lib.state().lastfm.lock() = s;
    rec.attach(lib.state());
  }
  void start(const QueueTrack& t) {
    *lib.state().now_playing.lock() = tb::player::clone_queue_track(t);
    lastfm_on_track_change(lib.state(), t);
  }
  // Plays from `from` to `to` seconds in 250 ms rounds of real-time pace.
  void play(double from, double to, double duration) {
    for (double p = from; p <= to + 1e-9; p += 0.25) tick(p, duration);
  }
  void tick(double position, double duration) {
    now_ms += 250;
    lastfm_on_tick_at(lib.state(), position, duration, now_ms);
  }
  int scrobbles() const {
    return static_cast<int>(std::count_if(rec.calls.begin(), rec.calls.end(),
                                          [](const std::string& c) { return c.rfind("scrobble", 0) == 0; }));
  }
  tbtest::Library lib;
  Recorder rec;
  int64_t now_ms = 1'000'000;
};

TEST_F(ScrobbleWindow, OneScrobbleOncePlayedTimeReachesTheThreshold) {
  struct Case {
    double duration;
    double at;  // the played time at which the scrobble goes; 0: never
  };
  const Case cases[] = {{180, 90}, {600, 240}, {50, 30}, {20, 0}, {0, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    rec.calls.clear();
    start(track("T", c.duration));
    const double end = c.duration > 0 ? c.duration : 40;
    double fired_at = 0;
    for (double p = 0; p <= end + 1e-9 && fired_at == 0; p += 0.25) {
      tick(p, c.duration);
      if (scrobbles() == 1) fired_at = p;
    }
    if (fired_at > 0) play(fired_at + 0.25, end, c.duration);  // the rest of the track adds nothing
    EXPECT_EQ(scrobbles(), c.at > 0 ? 1 : 0);
    if (c.at > 0) {
      EXPECT_NEAR(fired_at, c.at, 0.5);
    }
  }
}

TEST_F(ScrobbleWindow, ASeekTowardsTheEndScrobblesNothing) {
  start(track("Seeked", 300));
  play(0, 5, 300);
  tick(290, 300);  // the user seeks to the end
  play(290.25, 300, 300);
  EXPECT_EQ(scrobbles(), 0);
  // A seek back and forth does not count either; listening does.
  tick(10, 300);
  play(10.25, 160, 300);
  EXPECT_EQ(scrobbles(), 1);
}

TEST_F(ScrobbleWindow, PausedRoundsAddNothingAndTheTimestampIsTheStart) {
  start(track("Paused", 100));
  const int64_t started = *lib.state().lastfm.lock()->value().started_at;
  play(0, 20, 100);
  for (int i = 0; i < 400; ++i) tick(20, 100);  // paused for 100 s at 20 s
  EXPECT_EQ(scrobbles(), 0);
  play(20.25, 50, 100);
  ASSERT_EQ(scrobbles(), 1);
  EXPECT_EQ(rec.calls.back(), "scrobble Paused " + std::to_string(started));
}

TEST_F(ScrobbleWindow, EveryStartOpensANewWindowAndNoSessionSendsNothing) {
  start(track("Again", 60));
  play(0, 35, 60);
  start(track("Again", 60));  // repeat one: a new window
  play(0, 35, 60);
  EXPECT_EQ(scrobbles(), 2);
  EXPECT_EQ(rec.calls[0], "now /Again//60/sk");  // no artist or album: empty values

  *lib.state().lastfm.lock() = std::nullopt;
  rec.calls.clear();
  start(track("None", 60));
  play(0, 60, 60);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(ScrobbleWindow, NowPlayingDurationIsCutToWholeSeconds) {
  struct Case {
    std::optional<double> d;
    std::string secs;
  };
  const Case cases[] = {
      {215.9, "215"}, {std::nullopt, "0"}, {-3, "0"}, {std::nan(""), "0"}, {1e30, "18446744073709551615"}};
  for (const Case& c : cases) {
    rec.calls.clear();
    start(track("D", c.d));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], "now /D//" + c.secs + "/sk");
  }
}

TEST_F(ScrobbleWindow, ARevokedKeyDropsTheSessionAndTheStoredKey) {
  ::setenv("XDG_DATA_HOME", lib.dir().c_str(), 1);
  {
    auto cfg = lib.state().config.lock();
    cfg->lastfm.api_key = "k";
    cfg->lastfm.api_secret = "s";
    cfg->lastfm.username = "me";
    cfg->lastfm.session_key = "sk";
  }
  std::vector<tb::Json> pushed;
  lib.state().wiring.emit.set([&](std::string_view name, const tb::Json& j) {
    EXPECT_EQ(name, "lastfm://status");
    pushed.push_back(j);
  });
  lastfm_drop_revoked_session(lib.state(), "other");
  EXPECT_TRUE(pushed.empty());  // another key: left alone
  EXPECT_TRUE(lib.state().lastfm.lock()->has_value());

  lastfm_drop_revoked_session(lib.state(), "sk");
  EXPECT_FALSE(lib.state().lastfm.lock()->has_value());
  EXPECT_FALSE(lib.state().config.lock()->lastfm.session_key.has_value());
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].dump(), R"({"configured":true,"connected":false,"username":"me"})");
}

// A scrobble that fails is kept in the status, in plain words, until one goes through: the player bar's
// badge reads it there. The service is a real HTTP server on loopback, down (503 and an HTML page) first.
TEST_F(ScrobbleWindow, AFailedScrobbleStaysInTheStatusUntilOneGoesThrough) {
  httplib::Server srv;
  std::atomic<bool> down{true};
  srv.Post("/2.0/", [&](const httplib::Request&, httplib::Response& res) {
    if (down) {
      res.status = 503;
      res.set_content("<html>Service Unavailable</html>", "text/html");
    } else {
      res.set_content(R"({"scrobbles":{"scrobble":{"ignoredMessage":{"code":"0"}}}})", "application/json");
    }
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { srv.listen_after_bind(); });
  ::setenv("TAMBREL_LASTFM_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  std::vector<tb::Json> pushed;
  lib.state().wiring.emit.set([&](std::string_view name, const tb::Json& j) {
    EXPECT_EQ(name, "lastfm://status");
    pushed.push_back(j);
  });
  const LastfmCredentials creds{"k", "s", "sk"};
  auto send = [&] { note_scrobble_result(lib.state(), "sk", scrobble_task(track("Fold", 60), 1000, creds)); };

  send();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["scrobble_error"], "Last.fm did not answer properly");
  EXPECT_EQ(lastfm_status_snapshot(lib.state()).scrobble_error, "Last.fm did not answer properly");
  send();  // failing again changes nothing to tell
  EXPECT_EQ(pushed.size(), 1u);
  // A scrobble for a session that has ended meanwhile leaves the new one alone.
  note_scrobble_result(lib.state(), "other", tb::Status{});
  EXPECT_EQ(pushed.size(), 1u);

  down = false;
  send();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_FALSE(pushed[1].contains("scrobble_error")) << pushed[1].dump();
  EXPECT_FALSE(lastfm_status_snapshot(lib.state()).scrobble_error);

  srv.stop();
  serving.join();
  ::unsetenv("TAMBREL_LASTFM_URL");
}

}  // namespace
