// The player commands and the monitor's tick against a real library database, real generated audio files
// and the player on the manual-clock output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tb/app/lastfm/lastfm.hpp"
#include "tb/app/player.hpp"
#include "tb/app/player_monitor.hpp"
#include "tb/core/config/config.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/player/output.hpp"

using namespace tb;
using namespace tb::app;
namespace fs = std::filesystem;
using playercmd::play_selection;

namespace {

std::string tone(const fs::path& dir, const std::string& name, double secs) {
  fs::path p = dir / name;
  if (!fs::exists(p)) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=" + std::to_string(secs) +
                      "' -c:a flac '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  return p.string();
}

// Fills the state's hooks the monitor calls and records each call in order; the Last.fm steps are the
// real ones, their requests recorded.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<Json> pushes;
  explicit Recorded(AppState& st) {
    install_lastfm_steps(st);
    st.wiring.emit.set([this](std::string_view, const Json& p) {
      pushes.push_back(p);
      calls.push_back("push " + p["kind"].get<std::string>());
    });
    st.wiring.room_share.set([this](std::vector<std::string> rooms, std::string text) {
      std::string r;
      for (auto& x : rooms) r += x + ",";
      calls.push_back("rooms " + r + " " + text);
    });
    st.wiring.lastfm_now_playing.set(
        [this](std::string artist, std::string title, std::string album, uint64_t dur, LastfmCredentials c) {
          calls.push_back("now_playing " + artist + "/" + title + "/" + album + "/" + std::to_string(dur) +
                          "/" + c.session_key);
        });
    st.wiring.lastfm_scrobble.set([this](QueueTrack e, int64_t started, LastfmCredentials) {
      calls.push_back("scrobble " + e.title.value_or("") + (started > 0 ? " started" : ""));
    });
    st.wiring.party_position.set([this](std::string room, std::string party, double) {
      calls.push_back("party " + room + " " + party);
    });
  }
};

class PlayerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-player-app-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    auto conn = db::open_database((dir / "library.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error().full();
    st = std::make_unique<AppState>(config::default_config(), std::move(conn).value(),
                                    PlayerController(events, out));
    for (int i = 1; i <= 3; ++i)
      ids.push_back(
          add_track("Song " + std::to_string(i), tone(dir, "s" + std::to_string(i) + ".flac", 0.2)));
  }
  void TearDown() override {
    st.reset();
    fs::remove_all(dir);
  }
  int64_t add_track(const std::string& title, const std::string& path,
                    std::optional<std::string> album = "Album") {
    db::NewTrack t;
    t.path = path;
    t.title = title;
    t.artist = "Artist";
    t.album = album;
    t.duration_ms = 200;
    t.format = "FLAC";
    auto db = st->db.lock();
    auto id = db::upsert_track(*db, t);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  int64_t play_count(int64_t id) {
    auto db = st->db.lock();
    auto s = db->prepare("SELECT play_count FROM tracks WHERE id = ?1");
    (void)s->bind(1, id);
    (void)s->step();
    return s->row().get_i64(0);
  }
  // Starts entry i of the queue as it stands.
  bool play_selection_at(size_t i) {
    auto pl = st->player.lock();
    return player::play_index(*pl, i).ok();
  }
  void end_current_track() {
    auto pl = st->player.lock();
    for (int i = 0; i < 4000 && !pl->engine.is_finished(); ++i) {
      if (out->advance(480) == 0) break;
      if (pl->engine.buffered() == 0 && !pl->engine.decode_done())
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  fs::path dir;
  std::shared_ptr<player::ManualOutput> out = std::make_shared<player::ManualOutput>();
  std::shared_ptr<player::PlayerEventChannel> events = std::make_shared<player::PlayerEventChannel>();
  std::unique_ptr<AppState> st;
  std::vector<int64_t> ids;
};

TEST_F(PlayerApp, CommandErrorTexts) {
  {
    auto db = st->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO albums(id, title) VALUES (40, 'Empty')").ok());
  }
  using F = std::function<Result<Json>()>;
  struct Case {
    const char* what;
    F run;
    std::string error;
  };
  const Case cases[] = {
      {"no ids", [&] { return playercmd::set_queue_and_play(*st, {}, std::nullopt); }, "selection is empty"},
      {"ids without rows",
       [&] {
         return playercmd::set_queue_and_play(*st, {900, 901}, std::nullopt);
       },
       "selection is empty"},
      {"album without tracks", [&] { return playercmd::play_album(*st, 40); }, "selection is empty"},
      {"album id without row", [&] { return playercmd::play_album(*st, 41); }, "selection is empty"},
      {"artist id without row", [&] { return playercmd::play_artist(*st, 77); }, "selection is empty"},
      {"playlist id without row", [&] { return playercmd::play_playlist(*st, 9); }, "playlist 9 not found"},
      {"play next unknown", [&] { return playercmd::player_play_next(*st, 555); }, "track not found"},
      {"add unknown", [&] { return playercmd::player_add_to_queue(*st, 555); }, "track not found"},
      {"toggle empty", [&] { return playercmd::player_toggle(*st); }, "queue is empty"},
      {"move on empty", [&] { return playercmd::player_queue_move(*st, 0, 0); }, "queue index out of range"},
      {"seek stopped",
       [&]() -> Result<Json> {
         TB_TRY(playercmd::player_seek(*st, 3));
         return Json();
       },
       "cannot seek while stopped; call play() first"},
      {"start past the end", [&] { return playercmd::set_queue_and_play(*st, ids, 3); },
       "no track at index 3"},
      {"move to the length", [&] { return playercmd::player_queue_move(*st, 0, 3); },
       "queue index out of range"},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // The start that failed left the queue replaced, its first entry current, playback stopped.
  Json s = playercmd::get_player_state(*st);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["index"], 0);
  EXPECT_EQ(s["queue"].size(), 3u);
}

// A start past the end still stopped the stream that was playing: the page is told, once.
TEST_F(PlayerApp, AFailedStartPastTheEndSendsOneStopped) {
  for (bool playing_before : {true, false}) {
    if (playing_before) {
      ASSERT_TRUE(play_selection(*st, ids, 0).ok());
    }
    events->drain();
    auto r = playercmd::set_queue_and_play(*st, ids, 3);
    ASSERT_FALSE(r.ok());
    std::vector<std::string> states;
    for (const auto& e : events->drain()) {
      if (auto* sc = std::get_if<player::PlayerEvent::StateChanged>(&e.v))
        states.emplace_back(player::to_string(sc->state));
    }
    EXPECT_EQ(states, std::vector<std::string>{"stopped"}) << playing_before;
    EXPECT_EQ(playercmd::get_player_state(*st)["state"], "stopped");
  }
}

TEST_F(PlayerApp, SnapshotAndNowPlaying) {
  auto r = play_selection(*st, {ids[1], 999, ids[2]}, 1);
  ASSERT_TRUE(r.ok()) << r.error().full();
  Json s = *r;
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "index", "position_secs", "duration_secs", "shuffle",
                                            "repeat", "queue"}));
  EXPECT_EQ(s["state"], "playing");
  EXPECT_EQ(s["index"], 1);
  EXPECT_EQ(s["queue"][1]["id"], ids[2]);  // the missing id was dropped, the start counts within those found
  EXPECT_EQ(s["queue"][0]["album"], "Album");
  auto np = st->now_playing.copy();
  ASSERT_TRUE(np);
  EXPECT_EQ(np->id, ids[2]);
}

TEST_F(PlayerApp, TransportAndQueueEditing) {
  using playercmd::append;
  // Adding to an empty queue makes it current but starts nothing.
  Json s = *playercmd::player_add_to_queue(*st, ids[0]);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["index"], 0);
  // A file outside the library, recognised by its content.
  fs::copy_file(tone(dir, "s1.flac", 0.2), dir / "archive.tar.gz");
  s = *playercmd::play_local_path(*st, (dir / "archive.tar.gz").string(), true);
  EXPECT_EQ(s["queue"][1]["title"], "archive.tar");
  EXPECT_EQ(s["queue"][1]["id"], 0);
  EXPECT_TRUE(s["queue"][1]["duration"].is_null());
  EXPECT_TRUE(s["queue"][1]["artist"].is_null());
  s = *playercmd::player_play_next(*st, ids[2]);  // right after the current entry
  EXPECT_EQ(s["queue"][1]["id"], ids[2]);
  // Toggle with a current entry and no stream starts it.
  s = *playercmd::player_toggle(*st);
  EXPECT_EQ(s["state"], "playing");
  s = *playercmd::player_toggle(*st);
  EXPECT_EQ(s["state"], "paused");
  s = *playercmd::player_toggle(*st);
  EXPECT_EQ(s["state"], "playing");
  // The current entry stays current after a move.
  s = *playercmd::player_queue_move(*st, 0, 2);
  EXPECT_EQ(s["index"], 2);
  s = playercmd::player_stop(*st);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["index"], 2);

  struct Prev {
    player::RepeatMode mode;
    size_t from;
    size_t to;
  };
  for (const Prev& p : std::vector<Prev>{{player::RepeatMode::Off, 0, 0},
                                         {player::RepeatMode::Off, 2, 1},
                                         {player::RepeatMode::All, 0, 2},
                                         {player::RepeatMode::One, 1, 1}}) {
    {
      auto pl = st->player.lock();
      pl->repeat = p.mode;
      pl->current = p.from;
    }
    s = *playercmd::player_previous(*st);
    EXPECT_EQ(s["index"], p.to);
    EXPECT_EQ(s["state"], "playing");
  }
  {
    auto pl = st->player.lock();
    pl->repeat = player::RepeatMode::Off;
    pl->current = 2;
  }
  s = *playercmd::player_next(*st);  // past the last entry: stopped, no current entry
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_TRUE(s["index"].is_null());

  // Clearing pauses; a later toggle starts the new current entry rather than the old stream.
  ASSERT_TRUE(playercmd::player_toggle(*st).ok());
  s = playercmd::player_queue_clear(*st);
  EXPECT_EQ(s["state"], "paused");
  EXPECT_TRUE(s["queue"].empty());
  append(*st, *playercmd::lookup_entry(*st, ids[1]));
  s = *playercmd::player_toggle(*st);
  EXPECT_EQ(s["state"], "playing");
  EXPECT_EQ(st->player.lock()->engine.loaded()->path, s["queue"][0]["path"].get<std::string>());
}

// Local files all have id 0: a move keeps the playing entry current by its position, not by its id.
TEST_F(PlayerApp, QueueMoveWithLocalFilesKeepsThePlayingEntryCurrent) {
  std::vector<std::string> paths;
  for (const char* n : {"l0.flac", "l1.flac", "l2.flac", "l3.flac"}) {
    paths.push_back(tone(dir, n, 0.2));
    ASSERT_TRUE(playercmd::play_local_path(*st, paths.back(), false).ok());
  }
  struct Case {
    size_t current, from, to;
    size_t expected;  // where the current entry is afterwards
  };
  const Case cases[] = {
      {2, 0, 3, 1},  // an entry before it moves past it
      {1, 3, 0, 2},  // an entry after it moves before it
      {2, 2, 0, 0},  // the current entry itself moves
      {0, 2, 3, 0},  // a move behind it leaves it
      {3, 1, 1, 3},  // no move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + ": " + std::to_string(c.from) + " -> " + std::to_string(c.to));
    {
      auto pl = st->player.lock();
      for (size_t i = 0; i < paths.size(); ++i) pl->queue[i].path = paths[i];
    }
    ASSERT_TRUE(play_selection_at(c.current));
    const std::string playing = paths[c.current];
    Json s = *playercmd::player_queue_move(*st, c.from, c.to);
    EXPECT_EQ(s["index"], c.expected);
    EXPECT_EQ(s["queue"][c.expected]["path"], playing);
    EXPECT_EQ(s["queue"][c.expected]["id"], 0);
    EXPECT_EQ(s["state"], "playing");
  }
}

// Playing an entry by its position keeps the queue as it is: local files (id 0) stay, and the entry
// chosen is the one that plays, also when an earlier entry is the same track.
TEST_F(PlayerApp, PlayIndexJumpsWithoutRebuildingTheQueue) {
  const std::string local = tone(dir, "loose.flac", 0.2);
  ASSERT_TRUE(playercmd::set_queue_and_play(*st, {ids[0], ids[1], ids[0]}, 0).ok());
  ASSERT_TRUE(playercmd::play_local_path(*st, local, false).ok());
  Json s = *playercmd::player_play_index(*st, 3);
  EXPECT_EQ(s["index"], 3);
  EXPECT_EQ(s["state"], "playing");
  ASSERT_EQ(s["queue"].size(), 4u);
  EXPECT_EQ(s["queue"][3]["id"], 0);
  EXPECT_EQ(st->player.lock()->engine.loaded()->path, local);
  s = *playercmd::player_play_index(*st, 2);
  EXPECT_EQ(s["index"], 2);
  EXPECT_EQ(s["queue"].size(), 4u);
  auto r = playercmd::player_play_index(*st, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no track at index 4");
}

TEST_F(PlayerApp, SettingsCommands) {
  struct Rep {
    const char* text;
    const char* mode;
  };
  for (const Rep& r :
       std::vector<Rep>{{"one", "one"}, {"all", "all"}, {"ONE", "off"}, {"repeat", "off"}, {"", "off"}})
    EXPECT_EQ(playercmd::player_set_repeat(*st, r.text)["repeat"], r.mode);
  st->player.lock()->last_shuffled = 1;
  EXPECT_EQ(playercmd::player_set_shuffle(*st, true)["shuffle"], true);
  EXPECT_EQ(st->player.lock()->last_shuffled, 1u);
  playercmd::player_set_shuffle(*st, false);
  EXPECT_FALSE(st->player.lock()->last_shuffled);
  ASSERT_TRUE(playercmd::player_set_volume(*st, 1.5f).ok());
  EXPECT_EQ(st->player.lock()->engine.volume(), 1.0f);

  // A failed save says why: the settings file or its Secret Service step.
  const auto why = [](const Status& s) { return s.ok() ? std::string() : s.error().full(); };
  ASSERT_EQ(why(playercmd::player_set_preamp_db(*st, 20)), "");
  EXPECT_EQ(st->player.lock()->preamp_db, 12.0);
  ASSERT_EQ(why(playercmd::player_set_eq(*st, {0, 0, 0, 0, 0, 0, 3})), "");
  ASSERT_EQ(why(playercmd::player_set_replaygain(*st, true)), "");
  auto saved = config::load_config(config::config_path());
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(saved->playback.replaygain_preamp_db, 20.0);
  EXPECT_EQ(saved->playback.eq_bands.size(), 7u);
  EXPECT_TRUE(saved->playback.replaygain_enabled);

  // The saved settings at the next start: preamp clamped, an all-quiet list leaves the equaliser off.
  st->config.lock()->playback.eq_bands = {0.005f, -0.009f, 0, 0, 0};
  apply_saved_sound_settings(*st);
  EXPECT_EQ(st->player.lock()->preamp_db, 12.0);
  EXPECT_FALSE(st->player.lock()->eq_gains);
  st->config.lock()->playback.eq_bands = {0, 0.01f};
  apply_saved_sound_settings(*st);
  EXPECT_EQ(st->player.lock()->eq_gains, (std::vector<float>{0, 0.01f}));

  // A settings file that cannot be written: the command answers the save step, and neither the settings
  // nor the sound take the value the next start would not have.
  fs::remove(config::config_path());
  fs::create_directories(config::config_path() / "blocked");
  const bool before = st->player.lock()->replaygain_enabled;
  ASSERT_EQ(st->config.lock()->playback.replaygain_enabled, before);
  auto r = playercmd::player_set_replaygain(*st, !before);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writing config file");
  EXPECT_EQ(st->player.lock()->replaygain_enabled, before);
  EXPECT_EQ(st->config.lock()->playback.replaygain_enabled, before);
}

// A saved sound setting always reads back: the next start loads it and get_config shows it.
TEST_F(PlayerApp, SavedSoundSettingsAlwaysReadBack) {
  for (double db : {1e200, 1e308, -1e308, 1e-300, 5e-324, -0.0, 20.0}) {
    SCOPED_TRACE(db);
    ASSERT_TRUE(playercmd::player_set_preamp_db(*st, db).ok());
    auto saved = config::load_config(config::config_path());
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(saved->playback.replaygain_preamp_db, db);
    EXPECT_EQ(std::signbit(saved->playback.replaygain_preamp_db), std::signbit(db));
    EXPECT_EQ(st->player.lock()->preamp_db, std::clamp(db, -12.0, 12.0));
  }

  // Lists the equaliser cannot use are refused with the reason; nothing changes, in memory or on disk.
  ASSERT_TRUE(playercmd::player_set_eq(*st, {1, 2, 3, 4, 5}).ok());
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> bands;
    std::string error;
  } refused[] = {
      {std::vector<float>(10000, 1.0f), "the equaliser takes at most 32 band gains, not 10000"},
      {{0, 0, static_cast<float>(1e39), 0, 0}, "band gain 3 is not a number of decibels from -96 to 96"},
      {{static_cast<float>(-1e39)}, "band gain 1 is not a number of decibels from -96 to 96"},
      {{0, 0, 0, 0, 3.4e38f}, "band gain 5 is not a number of decibels from -96 to 96"},
      {{0, inf}, "band gain 2 is not a number of decibels from -96 to 96"},
  };
  for (auto& c : refused) {
    auto r = playercmd::player_set_eq(*st, c.bands);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(st->player.lock()->eq_gains, (std::vector<float>{1, 2, 3, 4, 5}));
    auto saved = config::load_config(config::config_path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->playback.eq_bands, (std::vector<float>{1, 2, 3, 4, 5}));
  }
  // The widest lists kept: 32 gains at the ends of the range, and none at all.
  for (std::vector<float> ok :
       {std::vector<float>(32, -96.0f), std::vector<float>(32, 96.0f), std::vector<float>{}}) {
    ASSERT_TRUE(playercmd::player_set_eq(*st, ok).ok());
    EXPECT_EQ(config::load_config(config::config_path())->playback.eq_bands, ok);
  }
  // A preamp that is not finite could not be given back: refused, the saved one stays.
  auto r = playercmd::player_set_preamp_db(*st, std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the preamp must be a finite number of decibels");
  EXPECT_EQ(config::load_config(config::config_path())->playback.replaygain_preamp_db, 20.0);
}

TEST_F(PlayerApp, MonitorOrderOfWork) {
  {
    auto db = st->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO room_auto_share(room) VALUES ('zeta'), ('alpha')").ok());
  }
  LastfmSession s;
  s.api_key = "k";
  s.api_secret = "s";
  s.session_key = "sk";
  *st->lastfm.lock() = s;

  ASSERT_TRUE(play_selection(*st, {ids[0], ids[1]}, std::nullopt).ok());
  Recorded rec(*st);
  monitor_tick(*st, *events);
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"rooms alpha,zeta, [now playing] Song 1 \u2014 Artist (Album)",
                                      "now_playing Artist/Song 1/Album/0/sk", "push track_changed",
                                      "push state_changed", "push position"}));
  EXPECT_EQ(rec.pushes[0]["index"], 0);
  EXPECT_EQ(play_count(ids[0]), 1);
  EXPECT_FALSE(st->lastfm.lock()->value().scrobbled);

  // The first track ends: the next one starts, counted, but the rooms were posted to under 10 s ago.
  rec.calls.clear();
  end_current_track();
  monitor_tick(*st, *events);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"now_playing Artist/Song 2/Album/0/sk", "push track_changed",
                                                 "push state_changed"}));  // position: every second tick
  EXPECT_EQ(play_count(ids[1]), 1);

  // The last one ends with repeat off: stopped, then queue_ended.
  rec.calls.clear();
  end_current_track();
  monitor_tick(*st, *events);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"push state_changed", "push queue_ended"}));
  EXPECT_EQ(rec.pushes.back()["kind"], "queue_ended");
  EXPECT_EQ(rec.pushes[rec.pushes.size() - 2]["state"], "stopped");
}

TEST_F(PlayerApp, ScrobbleThresholdAndSeeksCountNoPlayedTime) {
  EXPECT_EQ(scrobble_threshold(100), 50);
  EXPECT_EQ(scrobble_threshold(40), 30);
  EXPECT_EQ(scrobble_threshold(0), 30);
  EXPECT_EQ(scrobble_threshold(200), 100);
  EXPECT_EQ(scrobble_threshold(600), 240);

  // The monitor holds the threshold against the time actually played: seeking past it sends nothing
  // (the counting itself is covered with a driven clock in the Last.fm tests).
  int64_t long_id = add_track("Long", tone(dir, "long.flac", 45));
  LastfmSession s;
  s.session_key = "sk";
  *st->lastfm.lock() = s;
  ASSERT_TRUE(play_selection(*st, {long_id}, std::nullopt).ok());
  Recorded rec(*st);
  monitor_tick(*st, *events);  // arms the session
  for (double at : {22.4, 30.5, 1.0, 31.0, 44.0}) {
    ASSERT_TRUE(playercmd::player_seek(*st, at).ok());
    monitor_tick(*st, *events);
  }
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "scrobble Long started"), 0);
  EXPECT_FALSE(st->lastfm.lock()->value().scrobbled);
}

TEST_F(PlayerApp, PartyBroadcastEveryTwentiethTick) {
  {
    auto pr = st->parties.lock();
    pr->rooms["r1"] = RoomParty{"p1", true};
    pr->rooms["r2"] = RoomParty{"p2", true};
    pr->rooms["r3"] = RoomParty{"p3", false};
    pr->parties["p2"] = PartyState{};
  }
  Recorded rec(*st);
  for (int i = 0; i < 40; ++i) monitor_tick(*st, *events);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"party r1 p1", "party r1 p1"}));
}

TEST(RoomShareText, ByTags) {
  struct Case {
    std::optional<std::string> title, artist, album;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "A", "B", "[now playing] unknown track"},
                                         {"T", std::nullopt, "B", "[now playing] T"},
                                         {"T", "A", std::nullopt, "[now playing] T \u2014 A"},
                                         {"T", "", "", "[now playing] T \u2014  ()"}}) {
    QueueTrack t;
    t.title = c.title;
    t.artist = c.artist;
    t.album = c.album;
    EXPECT_EQ(room_share_text(t), c.text);
  }
}

}  // namespace
