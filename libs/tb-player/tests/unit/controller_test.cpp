/*
 * Checks the player controller against an output whose clock the tests move by hand. A test sets
 * up a queue, calls the controller, renders frames through the engine, runs controller_tick, and
 * then compares what the event channel holds with a list of short strings. Draining empties the
 * channel, so a drain with an unused result clears earlier events before the step under test.
 * Tests on the fixture share the output, channel and controller it builds for them; the gain, JSON
 * and title tests do without it.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "../fixtures.hpp"
#include "drive.hpp"
#include "tb/base/log.hpp"
#include "tb/player/controller.hpp"

namespace tb::player {
namespace {

// Flattens each event's JSON payload to its kind plus the state and index where present, so a
// whole sequence compares as one list: index 1 of a track change gives "track_changed:1". Other
// fields are dropped, so a position event is just "position" whatever its seconds.
std::vector<std::string> kinds(const std::vector<PlayerEvent>& evs) {
  std::vector<std::string> k;
  for (const auto& e : evs) {
    Json j = player_event_payload(e);
    std::string s = j["kind"];
    if (j.contains("state")) s += ":" + j["state"].get<std::string>();
    if (j.contains("index")) s += ":" + std::to_string(j["index"].get<size_t>());
    k.push_back(s);
  }
  return k;
}

class ControllerTest : public ::testing::Test {
 protected:
  // Static, so the tests of this fixture share one directory. A file's name depends on the id
  // alone, so a track of another length needs an id of its own, as the two-second one with id 5
  // has.
  static inline test::fs::path dir = test::temp_dir("controller");
  std::shared_ptr<ManualOutput> out = std::make_shared<ManualOutput>(OutputConfig{48000, 2});
  std::shared_ptr<PlayerEventChannel> events = std::make_shared<PlayerEventChannel>();
  // Declared after the channel and output because members are initialised in declaration order and
  // this one is built from both.
  PlayerController c{events, out};

  static QueueTrack entry(int64_t id, double secs = 0.15) {
    QueueTrack t;
    t.id = id;
    t.path = test::make_tone(dir, "t" + std::to_string(id) + ".flac", 400 + 100 * id, 0.3, secs, 48000, 2,
                             "-c:a flac");
    t.title = "T" + std::to_string(id);
    return t;
  }
  // Ids start at 1 while indexes start at 0: index 2 holds id 3, the file t3.flac.
  void queue(size_t n) {
    std::vector<QueueTrack> q;
    for (size_t i = 0; i < n; ++i) q.push_back(entry(int64_t(i) + 1));
    controller_set_queue(c, std::move(q));
  }
  // Plays the current track to its end, then runs the monitor's player step.
  void finish_and_tick() {
    // A fatal assertion in a helper leaves only the helper: if the track never ends, the tick is
    // skipped and the calling test goes on to its own checks.
    ASSERT_TRUE(test::render_to_end(*out, c.engine));
    controller_tick(c);
  }
};

TEST(ReplayGain, Factor) {
  struct Case {
    bool on;
    std::optional<double> track, album;
    double preamp, factor;
  };
  auto ch = std::make_shared<PlayerEventChannel>();
  PlayerController c(ch, std::make_shared<ManualOutput>());
  // The factor is 10^((gain + preamp) / 20). The track gain wins over the album gain even at 0.0,
  // so the fourth case gives 0 + 3 = 3 dB and not 9. With no track gain the album's counts (3 + 2
  // = 5 dB), with neither the preamp acts alone, and switched off the factor is 1 whatever the
  // preamp.
  for (const Case& k : std::vector<Case>{{true, -6.0, std::nullopt, 0, std::pow(10.0, -6 / 20.0)},
                                         {true, std::nullopt, 3.0, 2, std::pow(10.0, 5 / 20.0)},
                                         {true, std::nullopt, std::nullopt, -12, std::pow(10.0, -12 / 20.0)},
                                         {true, 0.0, 6.0, 3, std::pow(10.0, 3 / 20.0)},
                                         {false, -6.0, 3.0, 5, 1.0}}) {
    c.replaygain_enabled = k.on;
    c.preamp_db = k.preamp;
    QueueTrack t;
    t.rg_track_gain = k.track;
    t.rg_album_gain = k.album;
    EXPECT_FLOAT_EQ(replaygain_factor(c, t), static_cast<float>(k.factor));
  }
}

TEST_F(ControllerTest, QueueRemoveAt) {
  struct Case {
    size_t n;
    std::optional<size_t> cur;
    size_t remove;
    std::optional<size_t> after;
    size_t len;
  };
  // Removing the current last entry steps back to the new last one (3 becomes 2), and removing the
  // sole entry leaves no current. Removing a current entry in the middle keeps the index, which
  // then names its successor. A removal before the current entry shifts it down by one, one after
  // it changes nothing, and an index past the end is ignored.
  for (const Case& k : std::vector<Case>{{4, 3, 3, 2, 3},
                                         {1, 0, 0, std::nullopt, 0},
                                         {4, 1, 1, 1, 3},
                                         {4, 2, 0, 1, 3},
                                         {4, 1, 3, 1, 3},
                                         {4, 1, 9, 1, 4},
                                         {3, std::nullopt, 1, std::nullopt, 2}}) {
    c.queue.assign(k.n, QueueTrack{});
    c.current = k.cur;
    // Set afresh for each case, so that the case without a current entry can show that the removal
    // clears it.
    c.last_shuffled = 2;
    queue_remove_at(c, k.remove);
    EXPECT_EQ(c.current, k.after) << k.n << "/" << k.remove;
    EXPECT_EQ(c.queue.size(), k.len);
    if (!k.cur) {
      EXPECT_FALSE(c.last_shuffled);
    }
  }
}

TEST_F(ControllerTest, NextQueueIndex) {
  struct Case {
    size_t n;
    RepeatMode r;
    std::optional<size_t> cur, next;
  };
  using R = RepeatMode;
  // Repeat off gives nothing after the last entry, repeat all wraps from 2 to 0 and also starts at
  // 0 without a current entry, and repeat one needs a current entry to return.
  for (const Case& k : std::vector<Case>{{3, R::Off, 0, 1},
                                         {3, R::Off, 2, std::nullopt},
                                         {3, R::Off, std::nullopt, std::nullopt},
                                         {3, R::All, 2, 0},
                                         {3, R::All, std::nullopt, 0},
                                         {3, R::One, 1, 1},
                                         {3, R::One, std::nullopt, std::nullopt},
                                         {0, R::All, std::nullopt, std::nullopt}}) {
    c.queue.assign(k.n, QueueTrack{});
    c.current = k.cur;
    c.repeat = k.r;
    EXPECT_EQ(next_queue_index(c), k.next);
    // The call is not a mere query: it stores its result in current, so running off the end clears
    // current, and asking twice would advance twice.
    EXPECT_EQ(c.current, k.next);
  }
}

TEST_F(ControllerTest, RandomQueueIndex) {
  // A fixed seed for this thread makes the draws the same on each run.
  seed_shuffle_for_thread(7);
  c.queue.assign(2, QueueTrack{});
  c.current = 0;
  // Once a draw has been made, avoiding it leaves one choice out of two, so the results alternate.
  for (size_t expect : {1, 0, 1, 0, 1}) EXPECT_EQ(random_queue_index(c), expect);

  c.repeat = RepeatMode::One;
  EXPECT_EQ(random_queue_index(c), c.current);
  c.repeat = RepeatMode::Off;

  // Only last_shuffled is avoided: the current entry can come again.
  c.queue.assign(3, QueueTrack{});
  std::set<size_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Both are put back before each draw, because drawing changes the state the next draw depends
    // on.
    c.last_shuffled = 2;
    c.current = 0;
    size_t d = *random_queue_index(c);
    EXPECT_NE(d, 2u);
    seen.insert(d);
  }
  EXPECT_EQ(seen, (std::set<size_t>{0, 1}));

  c.queue.assign(1, QueueTrack{});
  // With a single entry, avoiding the last one drawn would leave nothing, so it is returned again.
  c.last_shuffled = 0;
  EXPECT_EQ(random_queue_index(c), 0u);
  c.queue.clear();
  EXPECT_EQ(random_queue_index(c), std::nullopt);
}

TEST_F(ControllerTest, PlayIndexEventsAndFailures) {
  queue(3);
  // Index 3 is one past the end. It is refused before anything changes: current stays at 0, where
  // setting the queue put it, and no event goes out.
  EXPECT_EQ(play_index(c, 3).error().message(), "no track at index 3");
  EXPECT_EQ(c.current, 0u);
  EXPECT_TRUE(events->drain().empty());

  ASSERT_TRUE(play_index(c, 1).ok());
  EXPECT_EQ(kinds(events->drain()), (std::vector<std::string>{"track_changed:1", "state_changed:playing"}));
  EXPECT_EQ(c.state(), PlaybackState::Playing);
  EXPECT_NEAR(c.duration_secs, 0.15, 0.001);

  // A start that fails leaves the player stopped, reported exactly once.
  test::fs::path gone = dir / "gone.flac";
  test::fs::copy_file(c.queue[0].path, gone, test::fs::copy_options::overwrite_existing);
  c.queue[2].path = gone.string();
  test::fs::remove(gone);
  auto r = play_index(c, 2);
  EXPECT_EQ(r.error().message(), "failed to open '" + gone.string() + "'");
  // A failed start still moves current to the requested entry, yet sends no track_changed for it.
  EXPECT_EQ(c.current, 2u);
  EXPECT_EQ(c.state(), PlaybackState::Stopped);
  EXPECT_EQ(c.engine.state(), EngineState::Stopped);
  EXPECT_EQ(kinds(events->drain()), (std::vector<std::string>{"state_changed:stopped"}));
}

TEST_F(ControllerTest, PauseStopAndSetQueue) {
  queue(2);
  controller_pause(c);  // not playing: nothing
  EXPECT_TRUE(events->drain().empty());
  ASSERT_TRUE(play_index(c, 0).ok());
  controller_pause(c);
  // Pausing a paused player adds no second event to the list below.
  controller_pause(c);
  EXPECT_EQ(c.state(), PlaybackState::Paused);
  controller_stop(c);
  EXPECT_EQ(kinds(events->drain()),
            (std::vector<std::string>{"track_changed:0", "state_changed:playing", "state_changed:paused",
                                      "state_changed:stopped"}));
  // Stopping keeps the current entry; it is emptying the queue that clears it, silently here since
  // the player is already stopped.
  EXPECT_EQ(c.current, 0u);
  controller_set_queue(c, {});
  EXPECT_FALSE(c.current);
  EXPECT_EQ(c.state(), PlaybackState::Stopped);
  EXPECT_TRUE(events->drain().empty());
}

TEST_F(ControllerTest, AutoAdvanceByRepeatMode) {
  queue(3);
  ASSERT_TRUE(play_index(c, 1).ok());
  events->drain();
  finish_and_tick();
  auto k = kinds(events->drain());
  // Guards the iterator range below. Only the first two events are compared, because the same tick
  // may report a position after them.
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 2),
            (std::vector<std::string>{"track_changed:2", "state_changed:playing"}));

  finish_and_tick();  // the last entry ends with repeat off
  k = kinds(events->drain());
  EXPECT_EQ(k, (std::vector<std::string>{"state_changed:stopped", "queue_ended"}));
  EXPECT_FALSE(c.current);
  EXPECT_EQ(c.engine.state(), EngineState::Stopped);
  controller_tick(c);  // nothing more while stopped
  EXPECT_TRUE(events->drain().empty());

  c.repeat = RepeatMode::All;
  ASSERT_TRUE(play_index(c, 2).ok());
  events->drain();
  finish_and_tick();
  EXPECT_EQ(kinds(events->drain())[0], "track_changed:0");

  // Index 0 of three is still playing from the wrap above, so a plain advance would give 1; a
  // second 0 shows the repeat.
  c.repeat = RepeatMode::One;
  finish_and_tick();
  EXPECT_EQ(kinds(events->drain())[0], "track_changed:0");

  c.repeat = RepeatMode::Off;
  c.shuffle = true;
  controller_set_queue(c, {entry(1)});
  ASSERT_TRUE(play_index(c, 0).ok());
  events->drain();
  finish_and_tick();  // shuffle never runs out: a single entry plays again
  EXPECT_EQ(kinds(events->drain())[0], "track_changed:0");
}

TEST_F(ControllerTest, AnEndedTrackKeepsItsStreamUntilItsBufferHasPlayed) {
  // The device's count of played frames may run ahead of what has sounded: the stream of a track that
  // count says has ended plays on for its buffer's length (at least a tenth of a second), beside the
  // next track's, then goes.
  // The stream ends within the tick, so until a tenth of a second after the tick began it is still
  // there; a tick that ran longer than that (a busy machine) may rightly have let it go already.
  const auto tick_to_end = [&] {
    EXPECT_TRUE(test::render_to_end(*out, c.engine));
    // The clock is read before the tick, so this limit cannot fall later than the end of a hold
    // that begins inside the tick.
    const auto kept_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    controller_tick(c);
    return std::chrono::steady_clock::now() < kept_until;
  };
  // What a slow tick left unchecked is said at the end, and the test then counts as skipped, not passed.
  std::vector<std::string> unchecked;
  queue(2);
  ASSERT_TRUE(play_index(c, 0).ok());
  bool in_time = tick_to_end();
  ASSERT_EQ(c.current, std::optional<size_t>(1));
  if (in_time) {
    // The ended track's stream and the one just started.
    EXPECT_EQ(out->streams_alive(), 2u);
  } else {
    unchecked.push_back("the first track's stream beside the next one's");
  }
  // The hold runs on real time: no frames are rendered while sleeping, so the next track does not
  // move on, and the following tick lets the old stream go.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  controller_tick(c);
  EXPECT_EQ(out->streams_alive(), 1u);

  // The last track's too, though nothing plays after it.
  in_time = tick_to_end();
  ASSERT_EQ(c.state(), PlaybackState::Stopped);
  if (in_time) {
    EXPECT_EQ(out->streams_alive(), 1u);
  } else {
    unchecked.push_back("the last track's stream after its end");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  controller_tick(c);
  EXPECT_EQ(out->streams_alive(), 0u);
  if (!unchecked.empty()) {
    std::string what;
    for (const std::string& u : unchecked) what += (what.empty() ? "" : "; ") + u;
    GTEST_SKIP() << "a tick outlasted the tenth of a second an ended stream is kept (a busy machine), so "
                    "these were not checked: "
                 << what;
  }
}

TEST_F(ControllerTest, FailedAutoAdvanceStopsOnce) {
  std::vector<std::string> lines;
  tb::log::set_writer_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  queue(2);
  test::fs::path gone = dir / "gone2.flac";
  test::fs::copy_file(c.queue[0].path, gone, test::fs::copy_options::overwrite_existing);
  c.queue[1].path = gone.string();
  ASSERT_TRUE(play_index(c, 0).ok());
  // Deleted only once index 0 is playing, so the failure to open comes from the tick's advance and
  // not from play_index.
  test::fs::remove(gone);
  events->drain();
  finish_and_tick();
  // The writer holds a reference to the local lines, so it is taken down before the checks read
  // them.
  tb::log::set_writer_for_tests(nullptr);
  EXPECT_EQ(kinds(events->drain()), (std::vector<std::string>{"state_changed:stopped"}));
  EXPECT_EQ(c.state(), PlaybackState::Stopped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN tb_player::controller: auto-advance failed for index 1"), std::string::npos)
      << lines[0];
}

TEST_F(ControllerTest, PositionEveryOtherTick) {
  // Two seconds long and not rendered during the loop, so the track cannot end there; the reports
  // follow the count of ticks, not the playing time.
  controller_set_queue(c, {entry(5, 2.0)});
  controller_tick(c);
  EXPECT_TRUE(events->drain().empty());  // stopped: no reports
  ASSERT_TRUE(play_index(c, 0).ok());
  events->drain();
  std::vector<std::string> k;
  for (int i = 0; i < 5; ++i) {
    controller_tick(c);
    for (auto& s : kinds(events->drain())) k.push_back(std::to_string(i) + s);
  }
  EXPECT_EQ(k, (std::vector<std::string>{"0position", "2position", "4position"}));
  // 4800 frames at 48000 per second make the 0.1 seconds expected below.
  test::render(*out, c.engine, 4800);
  controller_pause(c);
  events->drain();
  // Two ticks give exactly one report whichever of them is due, and show that a paused player
  // still reports its position.
  controller_tick(c);
  controller_tick(c);
  auto evs = events->drain();
  ASSERT_EQ(evs.size(), 1u);
  Json j = player_event_payload(evs[0]);
  EXPECT_EQ(json::dump(j), R"({"kind":"position","secs":0.1,"duration_secs":2.0})");
}

TEST(QueueTrackJson, KeyOrderAndNulls) {
  QueueTrack t;
  t.id = 7;
  t.path = "/m/a.flac";
  t.title = "A";
  // An empty string is written as "", unlike the unset album, which becomes null.
  t.artist = "";
  t.rg_track_gain = -6.5;
  t.duration = 215.9;
  EXPECT_EQ(json::dump(write_queue_track(t)),
            R"({"id":7,"path":"/m/a.flac","title":"A","artist":"","album":null,"rg_track_gain":-6.5,)"
            R"("rg_album_gain":null,"duration":215.9})");
}

TEST(TitleFromPath, Rules) {
  struct Case {
    const char* path;
    const char* title;
  };
  // The title is the last path component without its final extension, so "archive.tar.gz" keeps
  // ".tar". Backslashes separate too, a trailing slash is ignored, and a leading dot does not
  // start an extension. Where no usable name remains (empty, root or "..") the title is
  // "Download".
  for (const Case& k : std::vector<Case>{{"/dl/song.flac", "song"},
                                         {"C:\\dl\\archive.tar.gz", "archive.tar"},
                                         {"/dl/.hidden", ".hidden"},
                                         {"", "Download"},
                                         {"/", "Download"},
                                         {"/dl/..", "Download"},
                                         {"noext", "noext"},
                                         {"/dl/x/", "x"}}) {
    EXPECT_EQ(title_from_path(k.path), k.title) << k.path;
  }
}

}  // namespace
}  // namespace tb::player
