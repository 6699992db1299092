// Plain and smart playlists through the command table on a real library.
#include <gtest/gtest.h>

#include "library_fixture.hpp"

using tb::Json;
using tbtest::Library;
using tbtest::T;

namespace {

using Titles = std::vector<std::string>;

// Runs the plain and smart playlist commands by name on a library of their own for each test.
// `tracks` shows what the interface would get, while `positions` reads the stored rows past the
// commands, so a test can tell the visible order from the numbers behind it. That matters because
// positions may have gaps after a removal and are renumbered from 0 by a move. Tests also use
// `lib.sql` to set up states that the commands would not produce themselves.
class Playlists : public ::testing::Test {
 protected:
  int64_t create(const std::string& name) {
    auto a = lib.call("create_playlist", {{"name", name}});
    // `ASSERT_TRUE` returns without a value and so does not compile in a function that returns
    // one; hence `EXPECT_TRUE`.
    EXPECT_TRUE(a.ok) << a.error;
    return a.value.get<int64_t>();
  }
  // The same command serves plain and smart playlists; `lib.field` without a key picks the titles.
  Titles tracks(int64_t pl) { return lib.field(lib.call("playlist_tracks", {{"playlistId", pl}})); }
  // The stored positions of a playlist, in order.
  std::vector<int64_t> positions(int64_t pl) {
    std::vector<int64_t> out;
    auto conn = lib.state().db.lock();
    auto st = conn->prepare("SELECT position FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
    EXPECT_TRUE(st.ok());
    (void)st->bind(1, pl);
    for (;;) {
      auto more = st->step();
      // An error ends the loop just like the last row, so it shows up in the comparison as missing
      // positions.
      if (!more.ok() || !*more) break;
      out.push_back(st->row().get_i64(0));
    }
    return out;
  }
  // The positions of a playlist without gaps: `iota(3)` is {0, 1, 2}.
  static std::vector<int64_t> iota(size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i);
    return v;
  }
  Library lib;
};

TEST_F(Playlists, ListCreateRenameDeleteAndTheirAnswers) {
  EXPECT_EQ(lib.call("list_playlists").value, Json::array());
  const int64_t b = create("b");
  const int64_t big_a = create("A");
  const int64_t a = create("a");
  const int64_t empty = create("");
  EXPECT_EQ(create("b") > a, true) << "names repeat";
  // A fixed time lets the row below be compared as a whole text.
  lib.sql("UPDATE playlists SET created_at = 100");
  const int64_t t = lib.add({"/m/1.mp3", "one"});
  EXPECT_EQ(lib.call("append_to_playlist", {{"playlistId", b}, {"trackId", t}}).value, nullptr);

  auto list = lib.call("list_playlists").value;
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["name"], "");
  EXPECT_EQ(list[0]["id"], empty);
  // Names sort without regard to ASCII case, so "A" and "a" tie; the set leaves their order open.
  std::set<std::string> second_third{list[1]["name"], list[2]["name"]};
  EXPECT_EQ(second_third, (std::set<std::string>{"A", "a"})) << "ASCII case is ignored";
  // Index 3 follows "", "A" and "a". Of the two playlists named "b" the older one comes first, and
  // comparing the dump fixes the order of the keys as well.
  EXPECT_EQ(list[3].dump(),
            R"({"id":)" + std::to_string(b) +
                R"(,"name":"b","is_smart":false,"rules_json":null,"created_at":100,"track_count":1})");

  EXPECT_EQ(lib.call("rename_playlist", {{"id", big_a}, {"name", "Zed"}}).value, nullptr);
  // Renaming or deleting an unknown id is answered with null like a success, while reading one is
  // an error, as the end of this test shows.
  EXPECT_EQ(lib.call("rename_playlist", {{"id", 999999}, {"name", "x"}}).value, nullptr);
  EXPECT_EQ(lib.call("list_playlists").value[4]["name"], "Zed");
  EXPECT_EQ(lib.call("delete_playlist", {{"id", b}}).value, nullptr);
  EXPECT_EQ(lib.call("delete_playlist", {{"id", 999999}}).value, nullptr);
  EXPECT_EQ(lib.call("list_playlists").value.size(), 4u);
  // The rows are read directly, because `playlist_tracks` would only report the deleted playlist
  // as not found.
  EXPECT_EQ(positions(b), std::vector<int64_t>{}) << "entries go with the playlist";
  EXPECT_GT(create("new"), empty + 1) << "ids are never reused";
  auto missing = lib.call("playlist_tracks", {{"playlistId", 42}});
  EXPECT_EQ(missing.error, "playlist 42 not found");
  EXPECT_EQ(lib.call("smart_playlist_tracks", {{"playlistId", 42}}).error, "playlist 42 not found");
}

TEST_F(Playlists, AppendIsIdempotentAndBulkStopsAtTheFirstFailure) {
  std::vector<int64_t> t;
  for (const char* title : {"a", "b", "c", "d"}) t.push_back(lib.add({std::string("/m/") + title, title}));
  const int64_t pl = create("P");
  // The second append of the same track succeeds too but adds no entry.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(lib.call("append_to_playlist", {{"playlistId", pl}, {"trackId", t[0]}}).value, nullptr);
  // The answer counts the ids handled, not the entries added: `t[0]` is already stored and is
  // given twice, so only `t[1]` is new, yet the answer is 3.
  EXPECT_EQ(lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", {t[0], t[0], t[1]}}}).value,
            3);
  EXPECT_EQ(tracks(pl), (Titles{"a", "b"}));
  // Repeated tracks use up no position, so "a" and "b" sit at 0 and 1.
  EXPECT_EQ(positions(pl), iota(2));

  // `t[2]` is stored before the unknown id fails and stays stored; `t[3]` is not reached. The call
  // is therefore not all or nothing.
  auto bad = lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", {t[2], 999999, t[3]}}});
  EXPECT_EQ(bad.error, "appending playlist track");
  EXPECT_EQ(tracks(pl), (Titles{"a", "b", "c"}));
  EXPECT_EQ(lib.call("append_to_playlist", {{"playlistId", 999999}, {"trackId", t[0]}}).error,
            "appending playlist track");
  EXPECT_EQ(lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", Json::array()}}).value, 0);

  // Removing leaves a gap; the next append goes after the highest position.
  EXPECT_EQ(lib.call("remove_from_playlist", {{"playlistId", pl}, {"trackId", t[1]}}).value, nullptr);
  // Removing a track that is not in the playlist is no error.
  EXPECT_EQ(lib.call("remove_from_playlist", {{"playlistId", pl}, {"trackId", 999999}}).value, nullptr);
  EXPECT_EQ(positions(pl), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(lib.call("append_to_playlist", {{"playlistId", pl}, {"trackId", t[1]}}).value, nullptr);
  EXPECT_EQ(positions(pl), (std::vector<int64_t>{0, 2, 3}));
  EXPECT_EQ(tracks(pl), (Titles{"a", "c", "b"}));
  // A move renumbers without gaps.
  EXPECT_EQ(lib.call("move_in_playlist", {{"playlistId", pl}, {"from", 1}, {"to", 1}}).value, nullptr);
  // Moving 1 to 1 keeps the order but still rewrites the rows, turning positions {0, 2, 3} into
  // {0, 1, 2}.
  EXPECT_EQ(positions(pl), iota(3));
  EXPECT_EQ(tracks(pl), (Titles{"a", "c", "b"}));
}

TEST_F(Playlists, MoveTakesOutAndPutsBackWithIndexesClamped) {
  std::vector<int64_t> t;
  for (const char* title : {"a", "b", "c", "d"}) t.push_back(lib.add({std::string("/m/") + title, title}));
  struct Case {
    uint32_t from, to;
    Titles want;
  };
  // `to` is an index in the list after the track was taken out: for {0, 2}, removing "a" leaves b,
  // c, d, and index 2 puts it before "d". Indexes past the end are clamped, so `from` 9 takes "d"
  // like 3 does, and `to` 9 puts the track last.
  const std::vector<Case> cases = {
      {0, 2, {"b", "c", "a", "d"}}, {3, 0, {"d", "a", "b", "c"}}, {9, 0, {"d", "a", "b", "c"}},
      {0, 9, {"b", "c", "d", "a"}}, {1, 1, {"a", "b", "c", "d"}}, {0, 3, {"b", "c", "d", "a"}},
  };
  for (const auto& c : cases) {
    const int64_t pl = create("P");
    EXPECT_EQ(lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", t}}).value, 4);
    // Positions 0 to 3 become 5, 15, 25 and 35, so the case passes only if the move reads its
    // indexes as places in the order, not as stored positions.
    lib.sql("UPDATE playlist_tracks SET position = position * 10 + 5 WHERE playlist_id = " +
            std::to_string(pl));
    EXPECT_EQ(lib.call("move_in_playlist", {{"playlistId", pl}, {"from", c.from}, {"to", c.to}}).value,
              nullptr);
    EXPECT_EQ(tracks(pl), c.want) << c.from << "->" << c.to;
    EXPECT_EQ(positions(pl), iota(4)) << c.from << "->" << c.to;
  }
  const int64_t empty = create("E");
  // With nothing to move, an empty playlist and an unknown one both answer null.
  EXPECT_EQ(lib.call("move_in_playlist", {{"playlistId", empty}, {"from", 0}, {"to", 1}}).value, nullptr);
  EXPECT_EQ(lib.call("move_in_playlist", {{"playlistId", 999999}, {"from", 0}, {"to", 1}}).value, nullptr);
  // A negative index is refused, not clamped like one past the end.
  EXPECT_FALSE(lib.call("move_in_playlist", {{"playlistId", empty}, {"from", -1}, {"to", 1}}).ok);
}

TEST_F(Playlists, AFailedMoveKeepsTheOldOrderWhole) {
  std::vector<int64_t> t;
  for (const char* title : {"a", "b", "c", "d"}) t.push_back(lib.add({std::string("/m/") + title, title}));
  const int64_t pl = create("P");
  // The tracks go in before the trigger exists, since it would also stop this call at position 2.
  lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", t}});
  // The third insert of the rewrite fails.
  lib.sql(
      "CREATE TRIGGER fail_third AFTER INSERT ON playlist_tracks WHEN NEW.position = 2 "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = lib.call("move_in_playlist", {{"playlistId", pl}, {"from", 0}, {"to", 3}});
  EXPECT_EQ(r.error, "rewriting playlist position");
  // In SQLite, `RAISE(ABORT)` undoes only the statement that failed. The old order comes back only
  // if the command runs the whole rewrite in a transaction and rolls it back.
  EXPECT_EQ(tracks(pl), (Titles{"a", "b", "c", "d"}));
  EXPECT_EQ(positions(pl), iota(4));
  lib.sql("DROP TRIGGER fail_third");
  // The same move now succeeds, so the failure left no half-finished transaction in the way.
  EXPECT_EQ(lib.call("move_in_playlist", {{"playlistId", pl}, {"from", 0}, {"to", 3}}).value, nullptr);
  EXPECT_EQ(tracks(pl), (Titles{"b", "c", "d", "a"}));
}

TEST_F(Playlists, PlainPlaylistsAreReadWhole) {
  const int64_t pl = create("big");
  std::vector<int64_t> ids;
  {
    auto conn = lib.state().db.lock();
    // One transaction around all the inserts saves a commit for each track. It stays open on the
    // connection after the lock is released and ends with the `COMMIT` below.
    ASSERT_TRUE(conn->exec("BEGIN").ok());
  }
  for (int i = 0; i < 2100; ++i) ids.push_back(lib.add({"/m/" + std::to_string(i), "t" + std::to_string(i)}));
  lib.sql("COMMIT");
  EXPECT_EQ(lib.call("bulk_add_to_playlist", {{"playlistId", pl}, {"trackIds", ids}}).value, 2100);
  // 2100 is above the 2000 at which a smart playlist is cut off, so this shows that the limit does
  // not apply to plain ones.
  EXPECT_EQ(lib.call("playlist_tracks", {{"playlistId", pl}}).value.size(), 2100u);
  // The smart command also reads a plain playlist, and just as completely.
  EXPECT_EQ(lib.call("smart_playlist_tracks", {{"playlistId", pl}}).value.size(), 2100u);
}

TEST_F(Playlists, SmartPlaylistsStoreTheTextAndReadAtMost2000ByTitleThenArtist) {
  const std::string jazz = R"({"match":"all","rules":[{"field":"genre","op":"contains","value":"jazz"}]})";
  auto id = lib.call("create_smart_playlist", {{"name", "Jazz"}, {"rulesJson", jazz}});
  ASSERT_TRUE(id.ok) << id.error;
  auto row = lib.call("list_playlists").value[0];
  EXPECT_EQ(row["is_smart"], true);
  EXPECT_EQ(row["rules_json"], jazz);
  // `track_count` counts stored entries, not the tracks the rules match.
  EXPECT_EQ(row["track_count"], 0);

  {
    auto conn = lib.state().db.lock();
    ASSERT_TRUE(conn->exec("BEGIN").ok());
  }
  for (int i = 0; i < 2500; ++i) {
    char title[16];
    // Numbers fall as `i` rises, so tracks are added in reverse title order: `i` = 0 gives "S2499"
    // and `i` = 2499 gives "s0000". Even numbers get "s" and odd ones "S", so a sort that minds
    // case would put all the "S" titles first. The zero padding makes text order equal number
    // order.
    std::snprintf(title, sizeof title, "%s%04d", i % 2 ? "s" : "S", 2499 - i);
    lib.add({"/m/" + std::to_string(i), title, i % 3 ? "b" : "a", {}, {}, "Free Jazz"});
  }
  lib.add({"/m/x", "s0000", "0", {}, {}, "Jazz"});  // the same title: the artist decides
  // The title "a" would sort before all the others, so a genre rule that let this track through
  // would show at once.
  lib.add({"/m/y", "a", "0", {}, {}, "Rock"});
  lib.sql("COMMIT");
  auto answer = lib.call("playlist_tracks", {{"playlistId", id.value}});
  auto got = lib.field(answer);
  // 2501 tracks match the rule: the 2500 from the loop and the second "s0000".
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ((Titles{got[0], got[1], got[2]}), (Titles{"s0000", "s0000", "S0001"}));
  EXPECT_EQ(answer.value[0]["artist"], "0");
  // The two "s0000" tracks take indexes 0 and 1, so from there on index k holds number k - 1, and
  // the last index, 1999, holds 1998.
  EXPECT_EQ(got.back(), "s1998");
  EXPECT_EQ(lib.field(lib.call("smart_playlist_tracks", {{"playlistId", id.value}})), got);

  // Entries stored for a smart playlist (by an earlier version) are counted, never read as its tracks.
  lib.sql("INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES (" +
          std::to_string(id.value.get<int64_t>()) + ", 1, 0)");
  // The stored row shows up in the count only; the tracks below are still the 2000 the rules give.
  EXPECT_EQ(lib.call("list_playlists").value[0]["track_count"], 1);
  EXPECT_EQ(lib.field(lib.call("playlist_tracks", {{"playlistId", id.value}})).size(), 2000u);
}

// Its rules decide a smart playlist's tracks: the add commands refuse it and store nothing, while a
// plain playlist of the same library still takes the same tracks.
TEST_F(Playlists, TheAddCommandsRefuseASmartPlaylist) {
  const int64_t jazz_track = lib.add({"/m/1", "one", {}, {}, {}, "Jazz"});
  const int64_t rock_track = lib.add({"/m/2", "two", {}, {}, {}, "Rock"});
  auto smart =
      lib.call("create_smart_playlist",
               {{"name", "Jazz"}, {"rulesJson", R"([{"field":"genre","op":"equals","value":"Jazz"}])"}});
  ASSERT_TRUE(smart.ok) << smart.error;
  const int64_t plain = create("Plain");
  const char* refusal = "\"Jazz\" is a smart playlist: its rules decide its tracks";
  // The refusal does not depend on the tracks: it meets one the rules leave out, one they already
  // include, and an empty list, which a plain playlist answers with 0.
  tbtest::expect_errors(
      lib, {
               {"append_to_playlist", {{"playlistId", smart.value}, {"trackId", rock_track}}, refusal},
               {"append_to_playlist", {{"playlistId", smart.value}, {"trackId", jazz_track}}, refusal},
               {"bulk_add_to_playlist",
                {{"playlistId", smart.value}, {"trackIds", {rock_track, jazz_track}}},
                refusal},
               {"bulk_add_to_playlist", {{"playlistId", smart.value}, {"trackIds", Json::array()}}, refusal},
           });
  EXPECT_EQ(positions(smart.value.get<int64_t>()), std::vector<int64_t>{}) << "nothing is written";
  EXPECT_EQ(lib.call("list_playlists").value[0]["track_count"], 0);
  // The rules still find the jazz track by its genre, without a stored entry.
  EXPECT_EQ(tracks(smart.value.get<int64_t>()), Titles{"one"});

  EXPECT_EQ(lib.call("append_to_playlist", {{"playlistId", plain}, {"trackId", rock_track}}).value, nullptr);
  EXPECT_EQ(lib.call("bulk_add_to_playlist", {{"playlistId", plain}, {"trackIds", {jazz_track}}}).value, 1);
  // A plain playlist keeps the order of adding: the rock track was appended first, although it was
  // created second.
  EXPECT_EQ(tracks(plain), (Titles{"two", "one"}));
}

TEST_F(Playlists, SmartRulesAreStoredAsGivenAndCheckedOnlyForUnreadableValues) {
  lib.add({"/m/1", "one", {}, {}, {}, "Jazz"});
  const int64_t plain = create("plain");
  struct Case {
    std::string rules;
    std::string error;  // empty: stored
  };
  // The first five are stored: text that is no JSON, an unknown field, an operator with a field it
  // does not suit, an empty value and a readable date. The others have a value that cannot be read
  // for its field. Messages count rules from 1, so a bad second rule is "rule 2"; a well-formed
  // date that does not exist, such as February 30, is refused, and " nineteen " is quoted without
  // its spaces.
  const std::vector<Case> cases = {
      {"not json at all", ""},
      {R"([{"field":"mood","op":"equals","value":"calm"}])", ""},
      {R"([{"field":"year","op":"contains","value":"1994"}])", ""},
      {R"([{"field":"title","op":"equals","value":""}])", ""},
      {R"({"match":"any","rules":[{"field":"date_added","op":"lt","value":"2024-01-01"}]})", ""},
      {R"([{"field":"genre","op":"contains","value":"x"},{"field":"date_added","op":"gt","value":"soon"}])",
       R"(rule 2 (date_added): cannot read "soon" as a count of days such as 30d, a date such as 2024-01-01 or a number of seconds)"},
      {R"([["last_played","lt","2024-02-30"]])",
       R"(rule 1 (last_played): cannot read "2024-02-30" as a count of days such as 30d, a date such as 2024-01-01 or a number of seconds)"},
      {R"([{"field":"year","op":"gt","value":" nineteen "}])",
       R"(rule 1 (year): cannot read "nineteen" as a whole number)"},
      {R"([{"field":"loved","op":"equals","value":"maybe"}])",
       R"(rule 1 (loved): cannot read "maybe" as true or false)"},
  };
  for (const auto& c : cases) {
    auto created = lib.call("create_smart_playlist", {{"name", "S"}, {"rulesJson", c.rules}});
    if (c.error.empty()) {
      ASSERT_TRUE(created.ok) << c.rules << ": " << created.error;
      auto list = lib.call("list_playlists").value;
      bool found = false;
      // Each stored case adds another playlist, so the row is found by id, and its text must be
      // exactly what was sent.
      for (const auto& p : list) found |= p["id"] == created.value && p["rules_json"] == c.rules;
      EXPECT_TRUE(found) << c.rules;
      EXPECT_EQ(
          lib.call("update_smart_playlist", {{"id", created.value}, {"name", "T"}, {"rulesJson", c.rules}})
              .value,
          nullptr);
      continue;
    }
    EXPECT_EQ(created.error, c.error) << c.rules;
    // The rules are checked even when the target is a plain playlist, for which an update with
    // readable rules would simply change nothing.
    EXPECT_EQ(lib.call("update_smart_playlist", {{"id", plain}, {"name", "T"}, {"rulesJson", c.rules}}).error,
              c.error);
  }
  // A text that is no rule set fails when it is read.
  auto bad = lib.call("create_smart_playlist", {{"name", "bad"}, {"rulesJson", "not json"}});
  EXPECT_EQ(lib.call("playlist_tracks", {{"playlistId", bad.value}}).error, "parsing smart playlist rules");
  // A rule text stored before the check (or by another program) is still read, its bad rule dropped.
  lib.sql(
      "UPDATE playlists SET rules_json = '[[\"genre\",\"equals\",\"Jazz\"],[\"year\",\"gt\",\"soon\"]]' "
      "WHERE id = " +
      std::to_string(bad.value.get<int64_t>()));
  // The unreadable year rule is dropped and the genre rule still applies, so the jazz track is
  // found.
  EXPECT_EQ(lib.field(lib.call("playlist_tracks", {{"playlistId", bad.value}})), Titles{"one"});

  // Updating a plain playlist changes nothing; a smart one gets both name and rules.
  lib.call("append_to_playlist", {{"playlistId", plain}, {"trackId", 1}});
  EXPECT_EQ(lib.call("update_smart_playlist", {{"id", plain}, {"name", "T"}, {"rulesJson", "[]"}}).value,
            nullptr);
  // Had the empty rule set been applied here, the list would be empty, as it is for the smart
  // playlist below.
  EXPECT_EQ(tracks(plain), Titles{"one"});
  EXPECT_EQ(
      lib.call("update_smart_playlist", {{"id", bad.value}, {"name", "Renamed"}, {"rulesJson", "[]"}}).value,
      nullptr);
  // A rule set without rules matches no track, not every track.
  EXPECT_EQ(lib.field(lib.call("playlist_tracks", {{"playlistId", bad.value}})), Titles{});
}

}  // namespace
