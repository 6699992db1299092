// A follower's side of a party: what the room's messages do to the registry and to the player, the drift
// rules, and what strangers cannot do.
#include <cmath>
#include <limits>

#include "party_fixture.hpp"

namespace partytest {
namespace {

const std::string kRoom = "lounge";
const std::string kHost = "hostess";
// Messages are matched to the party by this id as well as by sender. The tests send the same
// message kinds under other ids, such as "other" or "evil", to show that those leave this party
// alone.
const std::string kId = "00112233445566778899aabbccddeeff";

// The default duration of 30 s is also the upper bound for positions in these tests: a seek to
// 1e300 ends at 30.0. The id plays the part of a row id in the host's library, which means nothing
// in the follower's.
PartyTrack entry(const std::string& title, const std::string& artist, double duration = 30.0,
                 int64_t id = 900) {
  return PartyTrack{title, artist, "Some Album", duration, id};
}

class Follower : public ::testing::Test {
 protected:
  // Queue entries 0 and 1 carry the same title and artist as rows a and b, so a message with index
  // 0 should play a and one with index 1 should play b.
  void SetUp() override {
    a = me.add("Alpha", "Band");
    b = me.add("Beta", "Band");
    queue = {entry("Alpha", "Band"), entry("Beta", "Band")};
  }
  // The host's party as the room announced it: a create and a sync playing entry `index`.
  void announce(std::optional<uint64_t> index = 0, bool playing = true, double position = 0.0) {
    // The create names the host, while the sync brings the queue, index, position and playing
    // flag. A sync alone is also enough to make a party known, as the test that joins first relies
    // on.
    me.receive(kRoom, kHost, party::Create{kId, kHost});
    me.receive(kRoom, kHost, party::Sync{kId, queue, index, position, playing});
  }
  // The ASSERT macros return from the function they stand in, so this helper has to return void.
  void join_and_play_at(double at) {
    announce();
    ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
    ASSERT_EQ(me.player().queue, std::vector<int64_t>{a});
    // The party was announced at 0.0, so this seek sets the local side of the drift that a test
    // then measures. The exact comparisons of positions rely on the player's position standing
    // still between messages.
    me.seek_own(at);
  }

  // The runtime is declared before the member that is built on it: members are constructed in this
  // order and destroyed in reverse, so rt outlives me.
  TestRuntime rt;
  Member me{rt, "me"};
  int64_t a = 0, b = 0;
  std::vector<PartyTrack> queue;
};

TEST_F(Follower, ThePlayerFollowsOnlyAfterJoiningAndStopsOnLeaving) {
  announce();
  EXPECT_EQ(me.status(kRoom)["host"], kHost);
  EXPECT_EQ(me.status(kRoom)["following"], false);
  EXPECT_EQ(me.player(), PlayerView{}) << "a party seen in the room does not move the player";

  ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
  EXPECT_EQ(me.status(kRoom)["following"], true);
  PlayerView v = me.player();
  EXPECT_EQ(v.queue, std::vector<int64_t>{a}) << "joining plays the party's current track from this library";
  EXPECT_EQ(v.state, player::PlaybackState::Playing);

  // The index points into the queue of the last sync: 1 is "Beta", which this library holds as row
  // b.
  me.receive(kRoom, kHost, party::Play{kId, 1, 0.0});
  EXPECT_EQ(me.player().queue, std::vector<int64_t>{b});
  EXPECT_EQ(me.status(kRoom)["index"], 1);

  ASSERT_TRUE(party_leave(me.ctx, kRoom).ok());
  EXPECT_TRUE(me.status(kRoom).is_null());
  // Index 0 would switch the player back to a if the room were still followed, so a queue that
  // stays at b proves that leaving took effect.
  me.receive(kRoom, kHost, party::Sync{kId, queue, 0, 0.0, true});
  EXPECT_EQ(me.status(kRoom)["following"], false) << "the host's next sync shows the party again, unfollowed";
  EXPECT_EQ(me.player().queue, std::vector<int64_t>{b}) << "and no longer moves the player";
}

TEST_F(Follower, JoiningBeforeThePartyIsKnownFollowsTheRoomsNextParty) {
  // Joining succeeds with no party in the room and is remembered for that room. The sync below,
  // with no create before it, then makes the party known and starts entry 1 at once.
  ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
  EXPECT_TRUE(parties_active(me.st()).empty());
  me.receive(kRoom, kHost, party::Sync{kId, queue, 1, 0.0, true});
  EXPECT_EQ(me.player().queue, std::vector<int64_t>{b});
  EXPECT_EQ(parties_active(me.st()), std::vector<std::string>{kRoom});
}

TEST_F(Follower, PauseSeekAndPositionFromTheHost) {
  join_and_play_at(10.0);
  me.receive(kRoom, kHost, party::Seek{kId, 20.0});
  EXPECT_DOUBLE_EQ(me.player().position, 20.0);
  EXPECT_EQ(me.status(kRoom)["position"], 20.0);

  // The pause reports 21.0 while the player stands at 20.0. The player stops where it is, and the
  // check after the next message still finds 20.0.
  me.receive(kRoom, kHost, party::Pause{kId, 21.0});
  EXPECT_EQ(me.player().state, player::PlaybackState::Paused);
  EXPECT_EQ(me.status(kRoom)["playing"], false);

  // A paused player is not moved by the host's position reports.
  me.receive(kRoom, kHost, party::Position{kId, 25.0});
  // The report is 5 s off, which would move a playing follower, so only the paused state keeps the
  // player at 20.0.
  EXPECT_DOUBLE_EQ(me.player().position, 20.0);
  EXPECT_EQ(me.status(kRoom)["position"], 25.0) << "the position is recorded all the same";
}

// Paused with the host, the follower plays on when the host plays the same entry on, or syncs it playing;
// no restart, at the host's position.
TEST_F(Follower, APausedFollowerPlaysOnWithTheHost) {
  join_and_play_at(10.0);
  me.receive(kRoom, kHost, party::Pause{kId, 10.0});
  ASSERT_EQ(me.player().state, player::PlaybackState::Paused);
  me.receive(kRoom, kHost, party::Play{kId, 0, 10.5});
  PlayerView v = me.player();
  EXPECT_EQ(v.state, player::PlaybackState::Playing);
  EXPECT_EQ(v.queue, std::vector<int64_t>{a});
  EXPECT_DOUBLE_EQ(v.position, 10.0) << "half a second off: not moved, not restarted";

  me.receive(kRoom, kHost, party::Pause{kId, 10.0});
  // At 14.0 against a local 10.0 the sync is 4 s off, beyond the 2 s allowed for a followed state,
  // so this time resuming also moves the player.
  me.receive(kRoom, kHost, party::Sync{kId, queue, 0, 14.0, true});
  v = me.player();
  EXPECT_EQ(v.state, player::PlaybackState::Playing);
  EXPECT_DOUBLE_EQ(v.position, 14.0);
}

// The host's position reports: more than 3 s off moves a playing follower, 3 s or less does not.
TEST_F(Follower, DriftRulesOfPositionReports) {
  join_and_play_at(10.0);
  struct Case {
    double local, reported, after;
  };
  // The differences run both ways, and 13.0 sits exactly on the limit: 3.0 s is not more than 3,
  // so the player stays. Whole and half seconds are exact in a double, so rounding cannot tip that
  // case.
  const Case cases[] = {
      {10.0, 12.5, 10.0}, {10.0, 13.5, 13.5}, {10.0, 7.5, 10.0},
      {10.0, 6.5, 6.5},   {10.0, 13.0, 10.0}, {10.0, 29.5, 29.5},
  };
  for (const auto& c : cases) {
    // An earlier case may have moved the player, so each one starts again from its own local
    // position.
    me.seek_own(c.local);
    me.receive(kRoom, kHost, party::Position{kId, c.reported});
    EXPECT_DOUBLE_EQ(me.player().position, c.after) << c.local << " -> " << c.reported;
  }
  EXPECT_TRUE(me.updates().size() >= 1);
  const size_t pushed = me.updates().size();
  // The last case left the player at 29.5, so this report is 24.5 s off and well past the limit,
  // yet the count of updates must stay the same.
  me.receive(kRoom, kHost, party::Position{kId, 5.0});
  EXPECT_EQ(me.updates().size(), pushed) << "position reports push no update";
}

// A followed sync or play of the track that already plays: more than 2 s off moves it, no restart.
TEST_F(Follower, DriftRulesOfFollowedState) {
  join_and_play_at(10.0);
  struct Case {
    double local, party, after;
  };
  // The limit is tighter than for position reports: 12.5 against 10.0 moves the player here but
  // not there. At exactly 2.0 s off, 12.0 leaves it alone.
  for (const Case& c : {Case{10.0, 11.5, 10.0}, Case{10.0, 12.5, 12.5}, Case{10.0, 12.0, 10.0}}) {
    me.seek_own(c.local);
    me.receive(kRoom, kHost, party::Sync{kId, queue, 0, c.party, true});
    PlayerView v = me.player();
    EXPECT_DOUBLE_EQ(v.position, c.after) << c.local << " -> " << c.party;
    EXPECT_EQ(v.queue, std::vector<int64_t>{a});
  }
}

TEST_F(Follower, AFollowedPausedPartyWaitsAtTheHostsPosition) {
  // Joining has to load entry 1, move to 15.0 and stay paused; starting playback or waiting at 0.0
  // would both fail.
  announce(1, false, 15.0);
  ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
  PlayerView v = me.player();
  EXPECT_EQ(v.queue, std::vector<int64_t>{b});
  EXPECT_EQ(v.state, player::PlaybackState::Paused);
  EXPECT_DOUBLE_EQ(v.position, 15.0);
}

// The party's track stands current in a stopped player (its last queue): joining starts it, at the
// host's position, rather than leaving the follower in silence.
TEST_F(Follower, JoiningStartsTheTrackThatAStoppedPlayerHoldsAsCurrent) {
  // Starting at index 1 makes b current, and the stop keeps it current. The queue has two entries
  // here, so finding just b after joining shows that the party's track replaced it.
  ASSERT_TRUE(play_track_ids(me.st(), {a, b}, 1).ok());
  player::controller_stop(*me.st().player.lock());
  ASSERT_EQ(me.player().current, std::optional<size_t>(1));
  announce(1, true, 12.0);
  ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
  PlayerView v = me.player();
  EXPECT_EQ(v.queue, std::vector<int64_t>{b});
  EXPECT_EQ(v.state, player::PlaybackState::Playing);
  EXPECT_DOUBLE_EQ(v.position, 12.0);
}

TEST_F(Follower, MatchingByTitleAndArtist) {
  // Added before its twin, this row comes first in id order and is the one expected to play.
  const int64_t dup1 = me.add("Twin", "Band", "First");
  me.add("Twin", "Band", "Second");
  const int64_t no_artist = me.add("Lone", std::nullopt);
  const int64_t empty_artist = me.add("Empty", "");
  struct Case {
    const char* what;
    PartyTrack t;
    // Empty means that no row matches, in which case the player keeps what it was playing.
    std::optional<int64_t> plays;
  };
  const Case cases[] = {
      {"two rows with the same title and artist: the first", entry("Twin", "Band"), dup1},
      {"a track without artist never matches", entry("Lone", ""), std::nullopt},
      {"an empty artist matches an empty artist", entry("Empty", ""), empty_artist},
      {"letter case counts", entry("alpha", "Band"), std::nullopt},
      {"the foreign track_id is not used", entry("Nothing", "Here", 40.0, a), std::nullopt},
      {"album and duration are not compared", PartyTrack{"Beta", "Band", "Other", 3.0, 1}, b},
  };
  (void)no_artist;
  announce();
  ASSERT_TRUE(party_join(me.ctx, kRoom).ok());
  for (const auto& c : cases) {
    // Playing a before each case clears the result of the last one, so an entry without a match is
    // expected to leave a in the queue.
    me.play_own({a});
    me.receive(kRoom, kHost, party::Sync{kId, {c.t}, 0, 0.0, true});
    EXPECT_EQ(me.player().queue, std::vector<int64_t>{c.plays.value_or(a)}) << c.what;
  }
}

TEST_F(Follower, TheLookupReadsThroughAnIndex) {
  auto db = me.st().db.lock();
  auto stmt = db->prepare(
      "EXPLAIN QUERY PLAN SELECT id FROM tracks WHERE title = ?1 AND artist = ?2 ORDER BY id LIMIT 1");
  ASSERT_TRUE(stmt.ok());
  std::string plan;
  while (true) {
    // The outer result tells whether the step failed, the inner value whether there is another
    // row. Column 3 of SQLite's query plan output holds the readable description.
    auto row = stmt->step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    plan += std::string(stmt->row().get_text(3)) + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
  // A temporary B-tree in the plan would mean a separate sort for ORDER BY id, so the index has to
  // deliver the matching rows in id order too.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// What messages from anyone but the followed party's host, or texts that are not acceptable, do: nothing to
// the player, nothing to the party this user follows.
TEST_F(Follower, Adversaries) {
  // Starting at 12.0 makes a wrongly accepted message visible: the strangers' 30.0 is 18 s off,
  // beyond both drift limits, and index 1 would change the track.
  join_and_play_at(12.0);
  const std::string stranger = "mallory";
  const std::string host_play = party_room_text(party::Play{kId, 1, 0.0});
  // Apart from the 40 nested arrays in an extra field, this is a seek from the host with the right
  // id, so the nesting is what must get it refused. The oversized text below does the same with
  // 65,536 characters of padding.
  std::string deep = std::string(kPartyMarker) + R"({"t":"seek","id":")" + kId + R"(","position":1,"x":)";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "}";
  std::string big = std::string(kPartyMarker) + R"({"t":"seek","id":")" + kId + R"(","position":1,"pad":")" +
                    std::string(64 * 1024, 'p') + "\"}";
  struct Case {
    const char* what;
    std::string sender;
    std::string text;
  };
  const Case cases[] = {
      {"a stranger's sync", stranger,
       party_room_text(party::Sync{kId, {entry("Beta", "Band")}, 0, 30.0, true})},
      {"a stranger's play", stranger, party_room_text(party::Play{kId, 1, 0.0})},
      {"a stranger's seek", stranger, party_room_text(party::Seek{kId, 30.0})},
      {"a stranger's pause", stranger, party_room_text(party::Pause{kId, 30.0})},
      {"a stranger's position", stranger, party_room_text(party::Position{kId, 30.0})},
      {"a stranger's end", stranger, party_room_text(party::End{kId})},
      {"a stranger's create in the followed room", stranger,
       party_room_text(party::Create{"evil", stranger})},
      {"a stranger's create with the party's id", stranger, party_room_text(party::Create{kId, stranger})},
      {"an unknown id's sync", stranger, party_room_text(party::Sync{"other", queue, 1, 0.0, true})},
      {"an unknown id's sync from the host", kHost,
       party_room_text(party::Sync{"other", queue, 1, 0.0, true})},
      {"an unknown id's play from the host", kHost, party_room_text(party::Play{"other", 1, 0.0})},
      {"the host's play replayed by a stranger", stranger, host_play},
      {"the host's message in another room", kHost, host_play},
      {"an oversized text", kHost, big},
      {"a deeply nested text", kHost, deep},
      {"a NaN position", kHost,
       std::string(kPartyMarker) + R"({"t":"seek","id":")" + kId + R"(","position":NaN})"},
      {"an infinite position", kHost,
       std::string(kPartyMarker) + R"({"t":"seek","id":")" + kId + R"(","position":1e999})"},
      {"two messages in one text", kHost, host_play + serialize_party_message(party::End{kId})},
      {"a blank before the marker", kHost, " " + host_play},
  };
  // Both snapshots are taken once, before the loop, so every case is held against the same
  // starting state.
  const PlayerView before = me.player();
  const Json status = me.status(kRoom);
  for (const auto& c : cases) {
    // The room is chosen by comparing the label, so the two strings must stay identical. Sent to
    // the followed room instead, host_play would be a valid message and would start entry 1.
    const std::string room =
        std::string(c.what) == "the host's message in another room" ? "elsewhere" : kRoom;
    me.receive(room, c.sender, c.text);
    EXPECT_EQ(me.player(), before) << c.what;
    EXPECT_EQ(me.status(kRoom), status) << c.what;
  }
  // The play sent to the other room must not have registered a party there either.
  EXPECT_EQ(me.registered_parties(), 1u);
}

TEST_F(Follower, PositionsAreClampedToTheTrack) {
  join_and_play_at(12.0);
  me.receive(kRoom, kHost, party::Seek{kId, -5.0});
  EXPECT_EQ(me.status(kRoom)["position"], 0.0);
  // The first seek left the player at 0.0; moving it back to 12.0 puts it far enough from the next
  // target for the move to show.
  me.seek_own(12.0);
  me.receive(kRoom, kHost, party::Seek{kId, 1e300});
  EXPECT_EQ(me.status(kRoom)["position"], 30.0);
  EXPECT_DOUBLE_EQ(me.player().position, 30.0);
  me.seek_own(12.0);
  // The report counts as 0.0 once clamped, which is 12 s from the local position and so beyond the
  // 3 s limit.
  me.receive(kRoom, kHost, party::Position{kId, -1e300});
  EXPECT_DOUBLE_EQ(me.player().position, 0.0);
}

TEST_F(Follower, PauseSeekAndPositionActOnlyOnThePartysTrack) {
  join_and_play_at(12.0);
  const int64_t own = me.add("Mine", "Me");
  // The player now holds a track that is not the party's, at 5.0. The reports of 30.0 are 25 s off
  // and the pause would stop it, so each message would show if it reached the player.
  me.play_own({own}, 5.0);
  const PlayerView mine = me.player();
  me.receive(kRoom, kHost, party::Seek{kId, 30.0});
  me.receive(kRoom, kHost, party::Position{kId, 30.0});
  me.receive(kRoom, kHost, party::Pause{kId, 30.0});
  EXPECT_EQ(me.player(), mine);
  EXPECT_EQ(me.status(kRoom)["playing"], false) << "the party's state still follows its host";
}

TEST_F(Follower, StrangersCannotGrowTheRegistry) {
  join_and_play_at(12.0);
  const PlayerView before = me.player();
  // The 97 senders bring 10,000 different ids to two rooms: one already holds the followed party,
  // the other starts without any. In the second the sync comes before the create, so both kinds of
  // message get the chance to add a party.
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "fresh" + std::to_string(i);
    const std::string sender = "bot" + std::to_string(i % 97);
    me.receive(kRoom, sender, party::Create{id, sender});
    me.receive(kRoom, sender, party::Sync{id, queue, 1, 0.0, true});
    me.receive("quiet", sender, party::Sync{id, queue, 1, 0.0, true});
    me.receive("quiet", sender, party::Create{id, sender});
  }
  EXPECT_EQ(me.player(), before);
  EXPECT_EQ(me.status(kRoom)["id"], kId);
  EXPECT_EQ(me.registered_rooms(), 2u);
  EXPECT_EQ(me.registered_parties(), 2u) << "one party per room, whatever the number of ids";
}

TEST_F(Follower, TheHostsEndRemovesTheParty) {
  join_and_play_at(12.0);
  // Joining may already have pushed updates; clearing them lets the count below stand for the end
  // message alone.
  me.clear_updates();
  me.receive(kRoom, kHost, party::End{kId});
  EXPECT_TRUE(me.status(kRoom).is_null());
  // This has to be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(me.updates().size(), 1u);
  EXPECT_EQ(json::dump(me.updates()[0]), R"({"room":"lounge","state":null})");
  me.receive(kRoom, kHost, party::End{kId});
  EXPECT_EQ(me.updates().size(), 1u) << "an end for a party no longer known changes nothing";
}

}  // namespace
}  // namespace partytest
