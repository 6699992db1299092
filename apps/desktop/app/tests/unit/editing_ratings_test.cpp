// Ratings, loved marks and removal from the library, through the command table on a real library.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "library_fixture.hpp"

using tb::Json;
using tbtest::Library;
using tbtest::T;

namespace {

// Each test starts from six tracks, sends commands by name with JSON arguments through `lib.call`,
// then reads the state back through other commands. `marks` condenses that state to one string per
// track, so a single comparison also shows that tracks outside the command stayed as they were.
// `lib.sql` installs triggers that make one chosen row fail, which shows how far a bulk command
// got before it stopped. Steps within a test build on each other, so their order matters.
class Ratings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i)
      ids.push_back(lib.add({"/m/" + std::to_string(i) + ".mp3", "t" + std::to_string(i)}));
  }
  // rating and loved of every track, in id order, as "r/l".
  std::vector<std::string> marks() {
    auto a = lib.call("all_tracks");
    // The map sorts by id, so the result does not depend on the order in which `all_tracks` lists
    // the tracks.
    std::map<int64_t, std::string> by_id;
    for (const auto& t : a.value)
      by_id[t["id"].get<int64_t>()] =
          std::to_string(t["rating"].get<int>()) + "/" + (t["loved"].get<bool>() ? "1" : "0");
    std::vector<std::string> out;
    for (auto& [id, m] : by_id) out.push_back(m);
    return out;
  }
  Library lib;
  // `ids[i]` belongs to the track titled "t" followed by i, and the tests match it with position i
  // of `marks()`.
  std::vector<int64_t> ids;
};

TEST_F(Ratings, SingleTrackMarks) {
  struct Case {
    const char* cmd;
    Json args;            // "id" is filled with the first track's id
    const char* refused;  // non-empty: refused by the argument reading of this key
    const char* first;    // the first track's marks afterwards
  };
  // The cases run in order on one track, so a refused case expects the marks left by the case
  // before it. Ratings above 5 are stored as 5, up to 4294967295; one more no longer fits 32
  // unsigned bits and is refused, like -1 and 2.5. Loved takes only a JSON boolean, not 0 or 1.
  const std::vector<Case> cases = {
      {"track_set_rating", {{"rating", 3}}, "", "3/0"},
      {"track_set_rating", {{"rating", 7}}, "", "5/0"},
      {"track_set_rating", {{"rating", 4294967295u}}, "", "5/0"},
      {"track_set_rating", {{"rating", -1}}, "rating", "5/0"},
      {"track_set_rating", {{"rating", 2.5}}, "rating", "5/0"},
      {"track_set_rating", {{"rating", 4294967296u}}, "rating", "5/0"},
      {"track_set_rating", {{"rating", 0}}, "", "0/0"},
      {"track_set_loved", {{"loved", true}}, "", "0/1"},
      {"track_set_loved", {{"loved", 0}}, "loved", "0/1"},
      {"track_set_loved", {{"loved", false}}, "", "0/0"},
      {"track_set_loved", {{"loved", 1}}, "loved", "0/0"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["id"] = ids[0];
    auto a = lib.call(c.cmd, args);
    const std::string label = std::string(c.cmd) + " " + args.dump();
    if (*c.refused) {
      EXPECT_FALSE(a.ok) << label;
      // `rfind` from position 0 is a prefix test: the key and command are fixed, the detail after
      // the colon is left open.
      EXPECT_EQ(
          a.error.rfind("invalid args `" + std::string(c.refused) + "` for command `" + c.cmd + "`: ", 0), 0u)
          << label << ": " << a.error;
    } else {
      EXPECT_TRUE(a.ok) << label << ": " << a.error;
      EXPECT_EQ(a.value, nullptr) << label;
    }
    EXPECT_EQ(marks()[0], c.first) << label;
  }
  // An id without a row: null, nothing changes.
  EXPECT_EQ(lib.call("track_set_rating", {{"id", 999999}, {"rating", 2}}).value, nullptr);
  EXPECT_EQ(lib.call("track_set_loved", {{"id", 999999}, {"loved", true}}).value, nullptr);
  EXPECT_EQ(marks(), (std::vector<std::string>(6, "0/0")));
}

TEST_F(Ratings, BulkCommandsCountEveryIdAndStopAtTheFirstFailure) {
  EXPECT_EQ(lib.call("bulk_set_rating", {{"trackIds", Json::array()}, {"rating", 4}}).value, 0);
  // The answer counts the ids given, not the rows changed: one track twice plus an id without a
  // row gives 3.
  EXPECT_EQ(lib.call("bulk_set_loved", {{"trackIds", {ids[4], ids[4], 999999}}, {"loved", true}}).value, 3);
  EXPECT_EQ(lib.call("bulk_set_rating", {{"trackIds", {ids[0], 999999, ids[1]}}, {"rating", 9}}).value, 3);
  EXPECT_EQ(marks(), (std::vector<std::string>{"5/0", "5/0", "0/0", "0/0", "0/1", "0/0"}));

  // A database failure at the third of five ids: the first two keep the change, the rest are untouched.
  lib.sql("CREATE TRIGGER fail_third BEFORE UPDATE ON tracks WHEN OLD.id = " + std::to_string(ids[2]) +
          " BEGIN SELECT RAISE(ABORT, 'no'); END");
  // `ids[2]` sits in the middle, so tracks 5 and 3 come before the failure and tracks 1 and 0
  // after it.
  const Json five = {ids[5], ids[3], ids[2], ids[1], ids[0]};
  auto r = lib.call("bulk_set_rating", {{"trackIds", five}, {"rating", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "setting rating");
  auto l = lib.call("bulk_set_loved", {{"trackIds", five}, {"loved", true}});
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, "setting loved");
  // Tracks 5 and 3 took both changes and read "1/1"; tracks 1 and 0 keep the 5 set earlier.
  EXPECT_EQ(marks(), (std::vector<std::string>{"5/0", "5/0", "0/0", "1/1", "0/1", "1/1"}));
  lib.sql("DROP TRIGGER fail_third");
  // A failure that takes the whole transaction with it, as a full disk does: the ids before it still keep
  // their change.
  lib.sql("CREATE TRIGGER roll_third BEFORE UPDATE ON tracks WHEN OLD.id = " + std::to_string(ids[2]) +
          " BEGIN SELECT RAISE(ROLLBACK, 'no'); END");
  // Rating 2 differs from the 1 already stored, so the new change on tracks 5 and 3 can be told
  // from the old one.
  EXPECT_EQ(lib.call("bulk_set_rating", {{"trackIds", five}, {"rating", 2}}).error, "setting rating");
  EXPECT_EQ(marks(), (std::vector<std::string>{"5/0", "5/0", "0/0", "2/1", "0/1", "2/1"}));
  lib.sql("DROP TRIGGER roll_third");

  lib.sql("CREATE TRIGGER fail_delete BEFORE DELETE ON tracks WHEN OLD.id = " + std::to_string(ids[2]) +
          " BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto d = lib.call("bulk_delete_from_library", {{"trackIds", five}});
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "deleting track");
  // Tracks 5 and 3 are gone, and the failure at track 2 spares tracks 1 and 0 behind it.
  EXPECT_EQ(lib.field(lib.call("all_tracks")), (std::vector<std::string>{"t0", "t1", "t2", "t4"}));
}

TEST_F(Ratings, RemovalDropsPlaylistEntriesAndLeavesTheFiles) {
  const auto file = lib.dir() / "keep.mp3";
  // The temporary stream closes at the end of this statement, so the file is on disk before its
  // track is added.
  std::ofstream(file) << "audio";
  const int64_t real = lib.add({file.string(), "Keep"});
  const int64_t pl = lib.call("create_playlist", {{"name", "P"}}).value.get<int64_t>();
  EXPECT_EQ(
      lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", {ids[0], real, ids[1]}}}).value, 3);

  EXPECT_EQ(lib.call("bulk_delete_from_library", {{"trackIds", {real, ids[0], 999999}}}).value, 3);
  EXPECT_EQ(lib.field(lib.call("playlist_tracks", {{"playlistId", pl}})), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(lib.call("list_playlists").value[0]["track_count"], 1);
  EXPECT_TRUE(std::filesystem::exists(file));
  // Six tracks plus the added one, less the two removed, leaves 5; the id without a row takes
  // nothing away.
  EXPECT_EQ(lib.call("get_stats").value["track_count"], 5);
}

}  // namespace
