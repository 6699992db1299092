// The player as the page reaches it: a queue played to its end on the test run's PulseAudio sink, its
// events over SSE in order, and the plays counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(ServePlayer, AQueuePlaysToItsEndWithEventsInOrder) {
  // Without the variable the test fails; it is not skipped.
  ASSERT_TRUE(std::getenv("TB_PULSE")) << "needs the PulseAudio server of scripts/test-env";
  Tambrel t;
  const fs::path music = fs::path(t.data_home()) / "music";
  fs::create_directories(music);
  // Two tones of 0.4 s keep the whole queue under a second of sound, so its end comes quickly.
  for (const char* name : {"a.flac", "b.flac"}) {
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=44100:d=0.4' -c:a flac '" +
                            (music / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  t.listen_events();
  ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
  ASSERT_EQ(t.ipc("scan_library")["ok"], true);
  ASSERT_TRUE(t.wait_event("scan://done", 60s));
  Json tracks = t.ipc("all_tracks")["value"];
  ASSERT_EQ(tracks.size(), 2u);
  Json ids = Json::array({tracks[0]["id"], tracks[1]["id"]});

  Json state = t.ipc("get_player_state")["value"];
  EXPECT_EQ(state["state"], "stopped");
  // Null sets "nothing queued" apart from 0, which is the first place in the queue.
  EXPECT_TRUE(state["index"].is_null());

  Json r = t.ipc("set_queue_and_play", Json{{"trackIds", ids}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["state"], "playing");
  EXPECT_EQ(r["value"]["index"], 0);

  // Events are numbered from 1 and can be read again by number. The long wait covers the start of
  // playback; the calls after it use 1 s.
  ASSERT_TRUE(t.wait_nth_event("player://event", 1, 60s)) << t.stdout_text();
  auto first = Json::parse(t.wait_nth_event("player://event", 1, 1s)->data);
  auto second = Json::parse(t.wait_nth_event("player://event", 2, 1s)->data);
  EXPECT_EQ(first["kind"], "track_changed");
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(second, (Json{{"kind", "state_changed"}, {"state", "playing"}}));

  // Both tracks play; the queue then ends: "stopped", then "queue_ended".
  std::optional<tbtest::SseEvent> ended;
  // Events 1 and 2 are checked above, so the search starts at 3. Other kinds are passed over,
  // because their number is not fixed. It gives up after event 199 or after 60 s without a new
  // one, leaving `ended` empty for the assertion below.
  for (size_t n = 3; n < 200 && !ended; ++n) {
    auto e = t.wait_nth_event("player://event", n, 60s);
    if (!e) break;
    if (Json::parse(e->data)["kind"] == "queue_ended") {
      ended = e;
      // Event n has arrived, so n - 1 is already there to be read.
      auto before = Json::parse(t.wait_nth_event("player://event", n - 1, 1s)->data);
      EXPECT_EQ(before, (Json{{"kind", "state_changed"}, {"state", "stopped"}}));
    }
  }
  ASSERT_TRUE(ended) << t.stdout_text();
  Json after = t.ipc("all_tracks")["value"];
  // The library is new, so a count of 1 means that each track was counted once: none left out,
  // none counted twice.
  for (const auto& tr : after) EXPECT_EQ(tr["play_count"], 1) << tr.dump();
  EXPECT_EQ(t.ipc("get_player_state")["value"]["state"], "stopped");
}

}  // namespace
