// A host's side of a party: the lifecycle commands, the queue commands, guests' messages and the host's
// playback, without a daemon (what reaches the room is the room tests' part).
#include "party_fixture.hpp"

namespace partytest {
namespace {

const std::string kHostRoom = "lounge";

// Every test here begins with a party already running in kHostRoom and an empty queue. ids holds
// the host's library ids in the order One, Two, Three, and id is the party's key in the parties
// map, so a test can set up states directly that would be awkward to reach through commands.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"One", "Two", "Three"}) ids.push_back(host.add(t, "Band", "LP"));
    // The party must exist before the next line: without one the status is null and reading its id
    // as a string would throw.
    ASSERT_TRUE(party_start(host.ctx, kHostRoom).ok());
    id = host.status(kHostRoom)["id"].get<std::string>();
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    // The status needs a name of its own: looping over host.status(kHostRoom)["queue"] directly
    // would walk into a temporary that is already destroyed.
    const Json s = host.status(kHostRoom);
    for (const auto& t : s["queue"]) out.push_back(t["title"]);
    return out;
  }
  Json index() { return host.status(kHostRoom)["index"]; }
  // Takes positions in ids, not library ids, so fill({0, 1, 0}) queues One, Two, One. A failed
  // ASSERT returns from this helper, not from the calling test.
  void fill(std::initializer_list<size_t> which) {
    for (size_t i : which) ASSERT_TRUE(party_add(host.ctx, kHostRoom, ids[i]).ok());
  }

  // Must stay declared before host: members are destroyed in reverse order, and Member's
  // destructor still joins this runtime through its pointer.
  TestRuntime rt;
  Member host{rt, "hostess"};
  std::vector<int64_t> ids;
  std::string id;
};

TEST_F(Host, StartRegistersAHostedParty) {
  EXPECT_EQ(id.size(), 32u);
  // Comparing the text rather than the values also fixes the order of the keys and the writing of
  // position as 0.0.
  EXPECT_EQ(json::dump(host.status(kHostRoom)),
            R"({"id":")" + id +
                R"(","host":"hostess","members":[],"queue":[],"index":null,"position":0.0,"playing":false,)"
                R"("is_host":true,"following":false})");
  EXPECT_EQ(parties_active(host.st()), std::vector<std::string>{kHostRoom});
  ASSERT_EQ(host.updates().size(), 1u);
  EXPECT_EQ(host.updates()[0]["state"]["is_host"], true);

  ASSERT_TRUE(party_start(host.ctx, kHostRoom).ok());
  EXPECT_NE(host.status(kHostRoom)["id"], id) << "a second start replaces the room's party";
  // Parties and rooms are kept in separate maps, so a count of one shows the replaced party was
  // dropped, not just unlinked from its room.
  EXPECT_EQ(host.registered_parties(), 1u);

  ASSERT_TRUE(party_leave(host.ctx, kHostRoom).ok());
  EXPECT_TRUE(host.status(kHostRoom).is_null());
  EXPECT_TRUE(parties_active(host.st()).empty());
}

TEST_F(Host, StartWithoutAUserName) {
  TestRuntime rt2;
  Member nobody{rt2, std::nullopt};
  ASSERT_TRUE(party_start(nobody.ctx, kHostRoom).ok());
  EXPECT_EQ(nobody.status(kHostRoom)["host"], "");
}

TEST_F(Host, QueueEditsAndTheCurrentEntry) {
  fill({0, 1, 2});
  EXPECT_EQ(titles(), (std::vector<std::string>{"One", "Two", "Three"}));
  // Member::add stores 40000 ms by default; a party entry counts in seconds.
  EXPECT_EQ(host.status(kHostRoom)["queue"][0]["duration"], 40.0);
  EXPECT_EQ(host.status(kHostRoom)["queue"][0]["track_id"], ids[0]);

  // Each case starts from One, Two, Three with index_before as the current entry. A null
  // index_after means that no entry is current afterwards.
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::optional<uint64_t> index_before;
    std::vector<std::string> after;
    Json index_after;
  };
  // A removal at or before the current entry lowers the index by one, but not below 0: removing 0
  // while 2 is current gives 1, so Three stays current. A move follows the current track: with Two
  // current at 1, moving 2 to 0 gives Three, One, Two and index 2. A stale index such as 7 becomes
  // null on a move.
  const Case cases[] = {
      {"remove the current entry",
       [&] { return party_remove(host.ctx, kHostRoom, 1); },
       1,
       {"One", "Three"},
       0},
      {"remove the first while it is current",
       [&] { return party_remove(host.ctx, kHostRoom, 0); },
       0,
       {"Two", "Three"},
       0},
      {"remove after the current",
       [&] { return party_remove(host.ctx, kHostRoom, 2); },
       0,
       {"One", "Two"},
       0},
      {"remove before the current",
       [&] { return party_remove(host.ctx, kHostRoom, 0); },
       2,
       {"Two", "Three"},
       1},
      {"remove past the end",
       [&] { return party_remove(host.ctx, kHostRoom, 3); },
       1,
       {"One", "Two", "Three"},
       1},
      {"move the current entry",
       [&] { return party_move(host.ctx, kHostRoom, 0, 2); },
       0,
       {"Two", "Three", "One"},
       2},
      {"move another across it",
       [&] { return party_move(host.ctx, kHostRoom, 2, 0); },
       1,
       {"Three", "One", "Two"},
       2},
      {"move in place", [&] { return party_move(host.ctx, kHostRoom, 1, 1); }, 1, {"One", "Two", "Three"}, 1},
      {"move with no current entry",
       [&] { return party_move(host.ctx, kHostRoom, 0, 1); },
       std::nullopt,
       {"Two", "One", "Three"},
       nullptr},
      {"move with a stale current entry",
       [&] { return party_move(host.ctx, kHostRoom, 0, 1); },
       7,
       {"Two", "One", "Three"},
       nullptr},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases this lock before c.run(), which needs the same party state.
      auto pr = host.st().parties.lock();
      auto& s = pr->parties[id];
      s.queue.clear();
      for (size_t i = 0; i < 3; ++i)
        s.queue.push_back(
            PartyTrack{std::vector<std::string>{"One", "Two", "Three"}[i], "Band", "LP", 40.0, ids[i]});
      s.index = c.index_before;
    }
    EXPECT_TRUE(c.run().ok()) << c.what;
    EXPECT_EQ(titles(), c.after) << c.what;
    EXPECT_EQ(index(), c.index_after) << c.what;
  }
  // The last case left three entries, so 3 is the first invalid target. Unlike a removal past the
  // end, which succeeds and changes nothing, a move out of range is an error.
  EXPECT_EQ(party_move(host.ctx, kHostRoom, 0, 3).error().message(), "queue index out of range");
}

TEST_F(Host, TheSameTrackTwiceAndTheFirstOfThemCurrentAfterAMove) {
  fill({0, 1, 0});
  {
    auto pr = host.st().parties.lock();
    pr->parties[id].index = 2;
  }
  ASSERT_TRUE(party_move(host.ctx, kHostRoom, 1, 2).ok());
  EXPECT_EQ(titles(), (std::vector<std::string>{"One", "One", "Two"}));
  // The third entry, One, was current. After the move One stands at 0 and 1, and the first match
  // wins, although the entry that was current now stands at 1.
  EXPECT_EQ(index(), 0);
}

TEST_F(Host, ErrorTexts) {
  TestRuntime rt2;
  Member guest{rt2, "guest"};
  guest.add("One", "Band");
  // The guest learns of the party from this message alone, under the host's id, so both members
  // know the same party in the same room but in different roles.
  guest.receive(kHostRoom, "hostess", party::Create{id, "hostess"});
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error;
  };
  // The queue is still empty in this test, so index 0 already lies past its end.
  const Case cases[] = {
      {"no party", [&] { return party_remove(host.ctx, "nowhere", 0); }, "no party in this room"},
      {"add, no party", [&] { return party_add(host.ctx, "nowhere", ids[0]); }, "no party in this room"},
      {"play, no party", [&] { return party_play(host.ctx, "nowhere", 0); }, "no party in this room"},
      {"unknown track", [&] { return party_add(host.ctx, kHostRoom, 9999); }, "track not found"},
      {"guest removes", [&] { return party_remove(guest.ctx, kHostRoom, 0); },
       "only the host can remove tracks"},
      {"guest moves", [&] { return party_move(guest.ctx, kHostRoom, 0, 0); },
       "only the host can reorder the party queue"},
      {"guest plays", [&] { return party_play(guest.ctx, kHostRoom, 0); }, "only the host controls playback"},
      {"guest pauses", [&] { return party_pause(guest.ctx, kHostRoom); }, "only the host controls playback"},
      {"guest's sync button", [&] { return party_seek(guest.ctx, kHostRoom, 1.0); },
       "only the host controls playback"},
      {"play past the queue", [&] { return party_play(host.ctx, kHostRoom, 0); }, "no track at index 0"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // 1 is the id that the guest's new library gave its single track; the host's ids play no part
  // here.
  EXPECT_TRUE(party_add(guest.ctx, kHostRoom, 1).ok()) << "a guest's add is a request to the host";
  EXPECT_TRUE(guest.status(kHostRoom)["queue"].empty());
}

TEST_F(Host, AFailedPlayLeavesThePartyNotPlaying) {
  fill({0, 1});
  ASSERT_TRUE(party_play(host.ctx, kHostRoom, 1).ok());
  EXPECT_EQ(host.status(kHostRoom)["playing"], true);
  auto r = party_play(host.ctx, kHostRoom, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no track at index 2");
  EXPECT_EQ(host.status(kHostRoom)["playing"], false);
  // The requested index is recorded even though the play failed, so the current index can point
  // past the queue, here 2 with two entries.
  EXPECT_EQ(index(), 2);
  EXPECT_EQ(host.status(kHostRoom)["position"], 0.0);
}

TEST_F(Host, PlayStartsTheChosenEntryAlsoWhenAnotherTrackIsGone) {
  fill({0, 1, 2});
  {
    // The track leaves the library but its entry stays in the party's queue. The block frees the
    // database before party_play needs it.
    auto db = host.st().db.lock();
    ASSERT_TRUE(db->exec("DELETE FROM tracks WHERE id = " + std::to_string(ids[0])).ok());
  }
  ASSERT_TRUE(party_play(host.ctx, kHostRoom, 2).ok());
  PlayerView v = host.player();
  // The player gets just the tracks that still exist, so party index 2 has to become player
  // position 1. Passing the party's index through unchanged would point past the player's queue.
  EXPECT_EQ(v.queue, (std::vector<int64_t>{ids[1], ids[2]}));
  ASSERT_TRUE(v.current.has_value());
  EXPECT_EQ(v.queue[*v.current], ids[2]);
  EXPECT_EQ(party_play(host.ctx, kHostRoom, 0).error().message(), "no track at index 0");
}

TEST_F(Host, PauseAndSeek) {
  fill({0});
  ASSERT_TRUE(party_play(host.ctx, kHostRoom, 0).ok());
  // This moves the player without telling the party, so the 7.0 expected below can only come from
  // the pause reading the player's position.
  host.seek_own(7.0);
  ASSERT_TRUE(party_pause(host.ctx, kHostRoom).ok());
  EXPECT_EQ(host.player().state, player::PlaybackState::Paused);
  EXPECT_EQ(host.status(kHostRoom)["playing"], false);
  EXPECT_EQ(host.status(kHostRoom)["position"], 7.0);
  const size_t pushed = host.updates().size();
  ASSERT_TRUE(party_seek(host.ctx, kHostRoom, 12.0).ok());
  EXPECT_EQ(host.status(kHostRoom)["position"], 12.0);
  EXPECT_DOUBLE_EQ(host.player().position, 12.0);
  EXPECT_EQ(host.updates().size(), pushed) << "a seek pushes no update";
}

TEST_F(Host, GuestsJoinLeaveAndAskForTracks) {
  host.receive(kHostRoom, "guest", party::Join{"", "guest"});
  host.receive(kHostRoom, "guest", party::Join{"", "guest"});
  // Membership goes by the sender, not by the name inside the message: this third Join adds
  // nobody, and neither does the repeated one before it.
  host.receive(kHostRoom, "guest", party::Join{"", "someone else"});
  host.receive(kHostRoom, "other", party::Join{"", "other"});
  EXPECT_EQ(host.status(kHostRoom)["members"], Json::parse(R"(["guest","other"])"));
  host.receive(kHostRoom, "guest", party::Leave{"", "guest"});
  EXPECT_EQ(host.status(kHostRoom)["members"], Json::parse(R"(["other"])"));

  // The guest's entry names a track of the guest's library; here it is found by title and artist.
  host.receive(kHostRoom, "guest", party::AddReq{id, PartyTrack{"Two", "Band", "", 1.0, ids[0]}});
  EXPECT_EQ(titles(), std::vector<std::string>{"Two"});
  // The request carried ids[0], which is One in the host's library. Getting ids[1] shows that the
  // sender's track id was not used; the album, empty in the request, likewise comes from the
  // host's own track.
  EXPECT_EQ(host.status(kHostRoom)["queue"][0]["track_id"], ids[1]);
  EXPECT_EQ(host.status(kHostRoom)["queue"][0]["album"], "LP");

  // Tracks the host does not have, and requests for another party, are not taken.
  host.receive(kHostRoom, "guest", party::AddReq{id, PartyTrack{"Unknown", "Band", "", 1.0, ids[2]}});
  host.receive(kHostRoom, "guest", party::AddReq{"another", PartyTrack{"One", "Band", "", 1.0, 1}});
  host.receive("elsewhere", "guest", party::AddReq{id, PartyTrack{"One", "Band", "", 1.0, 1}});
  // Each request fails on one point: a title the host lacks, though its track id exists here; a
  // different party id; the right party id, but sent in another room.
  EXPECT_EQ(titles(), std::vector<std::string>{"Two"});
}

TEST_F(Host, AddRequestsArePacedPerSender) {
  // The 12 must stay above kAddRequestsPerMinute, or the queue would not reach the limit that the
  // next check expects.
  for (int i = 0; i < 12; ++i)
    host.receive(kHostRoom, "eager", party::AddReq{id, PartyTrack{"One", "Band", "", 1.0, 1}});
  EXPECT_EQ(titles().size(), kAddRequestsPerMinute);
  host.receive(kHostRoom, "calm", party::AddReq{id, PartyTrack{"Three", "Band", "", 1.0, 1}});
  EXPECT_EQ(titles().back(), "Three") << "another sender still gets through";
  // Each request comes from a new sender name, so the record of senders would grow to about 2000
  // entries if it were not capped, even though none of these requests names a real party.
  for (int i = 0; i < 2000; ++i)
    host.receive(kHostRoom, "bot" + std::to_string(i),
                 party::AddReq{"no such party", PartyTrack{"One", "Band", "", 1, 1}});
  EXPECT_LE(host.st().parties.lock()->add_requests.size(), kAddRequestSenders);
}

TEST_F(Host, AStrangersCreateNeverDisplacesAHostedParty) {
  fill({0});
  const Json before = host.status(kHostRoom);
  host.receive(kHostRoom, "mallory", party::Create{"evil", "mallory"});
  host.receive(kHostRoom, "mallory", party::Sync{"evil", {}, std::nullopt, 0.0, false});
  // This message and the End below carry the real party id, so they can be refused only because
  // the sender is not the host.
  host.receive(kHostRoom, "mallory", party::Sync{id, {}, std::nullopt, 0.0, false});
  host.receive(kHostRoom, "mallory", party::End{id});
  EXPECT_EQ(host.status(kHostRoom), before);
}

// The host's own messages come back from the room after later changes may have been made: they change
// nothing, neither the party nor the player.
TEST_F(Host, OwnMessagesComingBack) {
  fill({0, 1});
  ASSERT_TRUE(party_play(host.ctx, kHostRoom, 0).ok());
  host.seek_own(5.0);
  const PlayerView v = host.player();
  const Json before = host.status(kHostRoom);
  // Each echo differs from the present state, playing entry 0 at 5 seconds, so applying one would
  // show: an empty queue, entry 1, another position, a pause or a new party id.
  const PartyMessage echoes[] = {
      party::Sync{id, {}, std::nullopt, 0.0, false},
      party::Play{id, 1, 0.0},
      party::Pause{id, 9.0},
      party::Seek{id, 20.0},
      party::Position{id, 20.0},
      party::Create{"x", "hostess"},
  };
  for (const auto& m : echoes) {
    host.receive(kHostRoom, "hostess", m);
    EXPECT_EQ(host.status(kHostRoom), before) << serialize_party_message(m);
    EXPECT_EQ(host.player(), v) << serialize_party_message(m);
  }
}

TEST_F(Host, TheQueueStaysReadableForEveryReceiver) {
  PartyTrack t{"T", "A", "", 1.0, ids[0]};
  {
    // Filling the queue directly reaches the entry limit without meeting the limit on message size
    // first.
    auto pr = host.st().parties.lock();
    pr->parties[id].queue.assign(kPartyMaxQueue, t);
  }
  EXPECT_EQ(party_add(host.ctx, kHostRoom, ids[0]).error().message(), "the party queue is full");
  const int64_t long_title = host.add(std::string(513, 'x'), "Band");
  {
    auto pr = host.st().parties.lock();
    // The queue has to be emptied first, or the next add would fail as full before showing the
    // error for long tags.
    pr->parties[id].queue.clear();
  }
  EXPECT_EQ(party_add(host.ctx, kHostRoom, long_title).error().message(), "track tags too long for a party");
  // Long but allowed texts: the sync must still fit the size every receiver reads.
  const int64_t wide = host.add(std::string(500, 'w'), std::string(500, 'a'), std::string(500, 'b'));
  // The same track is added until the first refusal. With 500 characters in each of title, artist
  // and album, the size limit must stop it before the entry limit does.
  size_t added = 0;
  while (party_add(host.ctx, kHostRoom, wide).ok()) ++added;
  EXPECT_LT(added, kPartyMaxQueue);
  // Copies the party while the lock is held; the lock ends with this statement, so the round trip
  // below works on the copy.
  PartyState s = host.st().parties.lock()->parties[id];
  EXPECT_TRUE(
      deserialize_party_message(serialize_party_message(party::Sync{id, s.queue, s.index, 0.0, false})));
}

}  // namespace
}  // namespace partytest
