// Two programs in one Soulseek room, each with its own daemon stand-in. The test plays the network and
// the chat intake: what a program posts to its daemon's room reaches the other daemon as a received room
// message, and every room message with the marker, the program's own included, is handed to that
// program's party handler in the order its daemon lists them.
#include <atomic>

#include "party_fixture.hpp"
#include "tb/slsk/calls.hpp"
#include "testing/standin.hpp"

namespace partytest {
namespace {

const std::string kRoom = "listening room";

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Program {
  Program(TestRuntime& rt, const std::string& user) : user(user), daemon(config(user)), member(rt, user) {
    EXPECT_TRUE(daemon.ready()) << daemon.output();
    SidecarHandle h;
    h.client = slsk::SlskdClient::for_port(daemon.port(), daemon.api_key());
    client = h.client;
    *member.st().sidecar.lock() = std::move(h);
    EXPECT_TRUE(wait_for([&] { return slsk::join_room(client, kRoom).ok(); }));
  }
  static standin_testing::Config config(const std::string& user) {
    standin_testing::Config c;
    c.username = user;
    return c;
  }
  // The room's messages as this program's daemon lists them.
  standin_testing::json messages() {
    return daemon.call_json("GET", "/api/v0/rooms/joined/" + slsk::encode_path_segment(kRoom) + "/messages");
  }
  // The party messages this program posted, read back as messages.
  std::vector<PartyMessage> sent() {
    std::vector<PartyMessage> out;
    for (const auto& m : messages()) {
      const std::string text = m.value("message", "");
      if (m.value("self", false) && text.rfind(kPartyMarker, 0) == 0)
        if (auto p = deserialize_party_message(std::string_view(text).substr(kPartyMarker.size())))
          out.push_back(*p);
    }
    return out;
  }

  // Waits until every message its daemon lists now has been handled here, to its end (an own message is
  // also on its way to the other daemons by then).
  void settle() {
    const size_t listed = messages().size();
    EXPECT_TRUE(wait_for([&] { return seen >= listed; }));
  }

  std::string user;
  standin_testing::Standin daemon;
  Member member;
  slsk::SlskdClient client;
  std::atomic<size_t> seen = 0;  // messages handed to the handler, which has returned for each
};

// Carries posts between the daemons and hands each program its room's party messages, until stopped.
class Room {
 public:
  explicit Room(std::vector<Program*> programs) : programs_(std::move(programs)) {
    pump_ = std::thread([this] {
      while (!stop_) {
        for (Program* p : programs_) step(*p);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Room() {
    stop_ = true;
    pump_.join();
  }

 private:
  void step(Program& p) {
    standin_testing::json list;
    try {
      list = p.messages();
    } catch (...) {
      return;
    }
    for (; p.seen < list.size(); ++p.seen) {
      const auto& m = list[p.seen];
      const std::string text = m.value("message", "");
      const bool own = m.value("self", false);
      const std::string sender = own ? p.user : m.value("username", "");
      if (own)
        for (Program* other : programs_)
          if (other != &p)
            (void)other->daemon.call(
                "POST", "/__test/room-message",
                standin_testing::json{{"room", kRoom}, {"username", p.user}, {"message", text}}.dump());
      if (text.rfind(kPartyMarker, 0) == 0) p.member.receive(kRoom, sender, text);
    }
  }
  std::vector<Program*> programs_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

template <typename T>
size_t count_of(const std::vector<PartyMessage>& ms) {
  return static_cast<size_t>(
      std::count_if(ms.begin(), ms.end(), [](const auto& m) { return std::holds_alternative<T>(m); }));
}

TEST(PartyRoom, HostAndGuestThroughTheirDaemons) {
  TestRuntime rt;
  Program host(rt, "hostess");
  Program guest(rt, "guest");
  const int64_t h1 = host.member.add("Morning", "Band", "Day");
  const int64_t h2 = host.member.add("Noon", "Band", "Day");
  const int64_t h3 = host.member.add("Evening", "Band", "Day");
  const int64_t g_noon = guest.member.add("Noon", "Band", "Other pressing");
  const int64_t g_morning = guest.member.add("Morning", "Band");
  const int64_t g_evening = guest.member.add("Evening", "Band");
  guest.member.add("Night", "Band");
  const int64_t h_night = host.member.add("Night", "Band");
  Room room({&host, &guest});

  // Start: the guest sees the party, and the room saw the announcement.
  ASSERT_TRUE(party_start(host.member.ctx, kRoom).ok());
  const std::string id = host.member.status(kRoom)["id"].get<std::string>();
  ASSERT_TRUE(wait_for([&] { return guest.member.status(kRoom)["id"] == id; }));
  EXPECT_EQ(guest.member.status(kRoom)["host"], "hostess");
  bool announced = false;
  for (const auto& m : host.messages())
    announced |= m.value("message", "") == "[party] A listening party just started — join to listen along.";
  EXPECT_TRUE(announced);

  // Join: the host lists the guest as a member.
  ASSERT_TRUE(party_join(guest.member.ctx, kRoom).ok());
  ASSERT_TRUE(wait_for([&] { return host.member.status(kRoom)["members"] == Json::parse(R"(["guest"])"); }));

  // Add, move, remove: each change reaches the guest as the whole queue.
  for (int64_t t : {h1, h2, h3}) ASSERT_TRUE(party_add(host.member.ctx, kRoom, t).ok());
  ASSERT_TRUE(party_move(host.member.ctx, kRoom, 2, 0).ok());
  ASSERT_TRUE(party_remove(host.member.ctx, kRoom, 1).ok());
  auto titles = [](const Json& s) {
    std::vector<std::string> out;
    for (const auto& t : s["queue"]) out.push_back(t["title"]);
    return out;
  };
  const std::vector<std::string> expected{"Evening", "Noon"};
  EXPECT_EQ(titles(host.member.status(kRoom)), expected);
  ASSERT_TRUE(wait_for([&] { return titles(guest.member.status(kRoom)) == expected; }));

  // A guest's offer: the host takes its own copy of the track.
  ASSERT_TRUE(party_add(guest.member.ctx, kRoom, g_morning).ok());
  ASSERT_TRUE(wait_for([&] { return titles(host.member.status(kRoom)).size() == 3; }));
  EXPECT_EQ(host.member.status(kRoom)["queue"][2]["track_id"], h1);
  ASSERT_TRUE(wait_for([&] { return titles(guest.member.status(kRoom)).size() == 3; }));
  ASSERT_TRUE(wait_for([&] { return !host.member.st().parties.lock()->rooms[kRoom].sync_pending; }));

  // Play: the guest plays its own copy of the entry as it handles the message, not at some later round.
  // Once the host's play has gone out and the guest has handled all it got, the guest plays.
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 1).ok());
  EXPECT_EQ(host.member.player().queue, (std::vector<int64_t>{h3, h2, h1}));
  host.settle();
  guest.settle();
  EXPECT_EQ(guest.member.player().queue, std::vector<int64_t>{g_noon});
  EXPECT_EQ(guest.member.player().state, player::PlaybackState::Playing);

  // Seek and pause reach the guest's player; the guest was already some way in (its following of the play
  // is over, or that would have moved it back to the party's position).
  guest.member.seek_own(3.0);
  ASSERT_TRUE(party_seek(host.member.ctx, kRoom, 25.0).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.player().position == 25.0; }));
  ASSERT_TRUE(party_pause(host.member.ctx, kRoom).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.player().state == player::PlaybackState::Paused; }));
  EXPECT_EQ(host.member.player().state, player::PlaybackState::Paused);

  // Resume by playing another entry; then the host ends the party.
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 0).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.player().queue == std::vector<int64_t>{g_evening}; }));
  ASSERT_TRUE(party_end(host.member.ctx, kRoom).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.status(kRoom).is_null(); }));
  (void)h_night;

  // What went out, in the writer's form: nothing the receivers could not read.
  const auto sent = host.sent();
  EXPECT_EQ(count_of<party::Create>(sent), 1u);
  EXPECT_EQ(count_of<party::Play>(sent), 2u);
  EXPECT_EQ(count_of<party::Pause>(sent), 1u);
  EXPECT_EQ(count_of<party::Seek>(sent), 1u);
  EXPECT_EQ(count_of<party::End>(sent), 1u);
  EXPECT_GE(count_of<party::Sync>(sent), 2u);
  const auto from_guest = guest.sent();
  EXPECT_EQ(count_of<party::Join>(from_guest), 1u);
  EXPECT_EQ(count_of<party::AddReq>(from_guest), 1u);
}

TEST(PartyRoom, TheEndOfTheHostsQueuePausesThePartyForTheRoom) {
  TestRuntime rt;
  Program host(rt, "hostess");
  Program guest(rt, "guest");
  const int64_t last = host.member.add("Last Song", "Band", "Day");
  guest.member.add("Last Song", "Band");
  install_party_hooks(host.member.ctx);  // the player monitor's hand-over of the queue's end
  Room room({&host, &guest});
  ASSERT_TRUE(party_start(host.member.ctx, kRoom).ok());
  ASSERT_TRUE(party_add(host.member.ctx, kRoom, last).ok());
  ASSERT_TRUE(party_join(guest.member.ctx, kRoom).ok());
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 0).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.status(kRoom)["playing"] == true; }));
  host.member.clear_updates();

  host.member.seek_own(39.5);
  host.member.play_to_end();
  EXPECT_EQ(host.member.player().state, player::PlaybackState::Stopped);
  ASSERT_TRUE(wait_for([&] { return host.member.status(kRoom)["playing"] == false; }));
  EXPECT_EQ(host.member.status(kRoom)["position"], 40.0);  // where the last track ended
  ASSERT_TRUE(wait_for([&] { return !host.member.updates().empty(); }));
  EXPECT_EQ(host.member.updates().back()["state"]["playing"], false);
  ASSERT_TRUE(wait_for([&] { return count_of<party::Pause>(host.sent()) == 1; }));
  // The guest hears it: the party is paused for everyone in the room.
  ASSERT_TRUE(wait_for([&] { return guest.member.status(kRoom)["playing"] == false; }));
  EXPECT_EQ(guest.member.status(kRoom)["position"], 40.0);
}

// The host's player changes track by itself, by Next and by a play from the library: each reaches the
// room as the party's play of that track; a Resume after a pause goes on from where the party paused.
TEST(PartyRoom, GuestsFollowEveryTrackChangeOfTheHostAndResumeGoesOn) {
  TestRuntime rt;
  Program host(rt, "hostess");
  Program guest(rt, "guest");
  const int64_t h1 = host.member.add("One", "Band");
  const int64_t h2 = host.member.add("Two", "Band");
  const int64_t h3 = host.member.add("Three", "Band");
  const int64_t h4 = host.member.add("Elsewhere", "Band");
  const int64_t g1 = guest.member.add("One", "Band");
  const int64_t g2 = guest.member.add("Two", "Band");
  const int64_t g3 = guest.member.add("Three", "Band");
  const int64_t g4 = guest.member.add("Elsewhere", "Band");
  (void)g1;
  install_party_hooks(host.member.ctx);  // the player monitor's hand-over of track changes
  Room room({&host, &guest});
  ASSERT_TRUE(party_start(host.member.ctx, kRoom).ok());
  for (int64_t t : {h1, h2, h3}) ASSERT_TRUE(party_add(host.member.ctx, kRoom, t).ok());
  ASSERT_TRUE(party_join(guest.member.ctx, kRoom).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.status(kRoom)["queue"].size() == 3; }));
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 0).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.player().queue == std::vector<int64_t>{g1}; }));
  auto guest_plays = [&](int64_t id) {
    return wait_for([&] {
      const auto v = guest.member.player();
      return v.queue == std::vector<int64_t>{id} && v.state == player::PlaybackState::Playing;
    });
  };

  // The host's track ends and the player moves on by itself.
  host.member.play_to_end();
  ASSERT_TRUE(wait_for([&] { return host.member.status(kRoom)["index"] == 1; })) << host.member.status(kRoom);
  EXPECT_TRUE(guest_plays(g2)) << guest.member.player();
  EXPECT_EQ(guest.member.status(kRoom)["index"], 1);

  // The player bar's Next.
  ASSERT_TRUE(playercmd::player_next(host.member.st()).ok());
  monitor_tick(host.member.st(), host.member.events());
  ASSERT_TRUE(wait_for([&] { return host.member.status(kRoom)["index"] == 2; })) << host.member.status(kRoom);
  EXPECT_TRUE(guest_plays(g3)) << guest.member.player();

  // The host's panel shows where the host's player is, not the 0 the play recorded.
  host.member.seek_own(12.0);
  EXPECT_NEAR(host.member.status(kRoom)["position"].get<double>(), 12.0, 0.5);

  // Pause, then Resume: both go on from the paused position.
  ASSERT_TRUE(party_pause(host.member.ctx, kRoom).ok());
  ASSERT_TRUE(wait_for([&] { return guest.member.player().state == player::PlaybackState::Paused; }));
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 2).ok());
  EXPECT_EQ(host.member.player().state, player::PlaybackState::Playing);
  EXPECT_NEAR(host.member.player().position, 12.0, 0.5);
  EXPECT_EQ(host.member.player().queue, (std::vector<int64_t>{h1, h2, h3}));
  EXPECT_TRUE(guest_plays(g3)) << guest.member.player();
  EXPECT_NEAR(guest.member.player().position, 12.0, 2.5);

  // A track played from the library, outside the party's queue, joins the queue and the room hears it.
  host.member.play_own({h4});
  monitor_tick(host.member.st(), host.member.events());
  ASSERT_TRUE(wait_for([&] { return host.member.status(kRoom)["index"] == 3; })) << host.member.status(kRoom);
  EXPECT_EQ(host.member.status(kRoom)["queue"][3]["title"], "Elsewhere");
  EXPECT_TRUE(guest_plays(g4)) << guest.member.player();

  // The party's own play does not go out twice.
  rt.join();
  host.settle();
  const auto sent = host.sent();
  EXPECT_EQ(count_of<party::Play>(sent), 4u) << "the first play, the end of a track, Next and Resume";
}

TEST(PartyRoom, AtMostOneSyncASecondCarryingTheLatestQueue) {
  TestRuntime rt;
  Program host(rt, "hostess");
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(host.member.add("Song " + std::to_string(i), "Band"));
  ASSERT_TRUE(party_start(host.member.ctx, kRoom).ok());
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t id : ids) ASSERT_TRUE(party_add(host.member.ctx, kRoom, id).ok());
  const auto adding = std::chrono::steady_clock::now() - t0;
  auto syncs = [&] {
    std::vector<party::Sync> out;
    for (auto& m : host.sent())
      if (auto* s = std::get_if<party::Sync>(&m)) out.push_back(*s);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return !syncs().empty() && syncs().back().queue.size() == ids.size(); }));
  rt.join();
  const auto got = syncs();
  // One at once, then at most one for each further second the changes took.
  const size_t allowed =
      2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(adding).count());
  EXPECT_LE(got.size(), allowed);
  EXPECT_EQ(got.front().queue.size(), 1u) << "the first change goes out at once";
  EXPECT_EQ(got.back().queue.size(), ids.size()) << "the last carries every change";
}

TEST(PartyRoom, PositionTickAndNoDaemon) {
  TestRuntime rt;
  Program host(rt, "hostess");
  const int64_t t = host.member.add("Song", "Band");
  install_party_hooks(host.member.ctx);
  ASSERT_TRUE(party_start(host.member.ctx, kRoom).ok());
  ASSERT_TRUE(party_add(host.member.ctx, kRoom, t).ok());
  ASSERT_TRUE(party_play(host.member.ctx, kRoom, 0).ok());
  host.member.seek_own(9.5);
  host.member.st().wiring.party_position(kRoom, host.member.status(kRoom)["id"].get<std::string>(), 9.5);
  auto positions = [&] { return count_of<party::Position>(host.sent()); };
  ASSERT_TRUE(wait_for([&] { return positions() == 1; }));
  for (auto& m : host.sent()) {
    if (auto* p = std::get_if<party::Position>(&m)) {
      EXPECT_EQ(p->position, 9.5);
    }
  }

  // The intake's hand-over: handled off the caller's thread, in order.
  for (const char* who : {"ann", "bob", "cy"})
    host.member.st().wiring.parties_message(kRoom, who, party_room_text(party::Join{"", who}));
  host.member.st().wiring.parties_message(kRoom, "bob", party_room_text(party::Leave{"", "bob"}));
  ASSERT_TRUE(
      wait_for([&] { return host.member.status(kRoom)["members"] == Json::parse(R"(["ann","cy"])"); }));

  // Without a daemon nothing is sent and every command still answers.
  host.member.st().sidecar.lock()->reset();
  const size_t before = host.messages().size();
  ASSERT_TRUE(party_start(host.member.ctx, "quiet").ok());
  ASSERT_TRUE(party_join(host.member.ctx, "elsewhere").ok());
  ASSERT_TRUE(party_end(host.member.ctx, "quiet").ok());
  rt.join();
  EXPECT_EQ(host.messages().size(), before);
}

}  // namespace
}  // namespace partytest
