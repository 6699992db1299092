// One incoming party message with a library of 100,000 tracks (target p95 <= 5 ms each): a followed
// host's sync of the track that already plays (the common case: the title look-up, the drift check), a
// full 500-entry sync, a position report, a stranger's sync that is turned away, an oversized text, and
// a guest's add request at the host (the look-up of the host's own copy).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "common/library_gen.hpp"
#include "tb/app/parties/parties.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"

namespace fs = std::filesystem;
using namespace tb;
using namespace tb::app;

namespace {

constexpr double kTargetMs = 5.0;
const std::string kRoom = "bench room";
const std::string kHost = "hostess";
// The Create, Sync and Position messages sent to the follower all carry this id. The host's own
// party gets another, read back further down.
const std::string kId = "00112233445566778899aabbccddeeff";

struct Row {
  int64_t id;
  std::string title, artist;
};

// Picks rows at random, so the titles differ from run to run. The database lock is held until the
// function returns, and a failed statement or step just gives a shorter vector.
std::vector<Row> sample_rows(AppState& st, int n) {
  std::vector<Row> out;
  auto db = st.db.lock();
  auto s =
      db->prepare("SELECT id, title, artist FROM tracks WHERE artist IS NOT NULL ORDER BY random() LIMIT ?1");
  if (!s.ok() || !s->bind(1, static_cast<int64_t>(n)).ok()) return out;
  for (;;) {
    auto r = s->step();
    if (!r.ok() || !*r) break;
    // The text is copied into strings because SQLite keeps a column's text only until the next
    // step.
    out.push_back(
        {s->row().get_i64(0), std::string(s->row().get_text(1)), std::string(s->row().get_text(2))});
  }
  return out;
}

// The verdict rests on p95, not the median. With 400 samples that is index 380 of the sorted
// times, with 200 samples index 190.
void report(const char* what, std::vector<double> ms) {
  auto s = bench::stats(std::move(ms));
  std::printf("%s: median %.3f ms, p95 %.3f ms (target p95 <= %.0f ms) %s\n", what, s.median, s.p95,
              kTargetMs, s.p95 <= kTargetMs ? "ok" : "MISSED");
}

// Everything inside f counts towards the time, including any set-up a caller does there before
// handling its message.
template <typename F>
std::vector<double> timed(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

std::shared_ptr<AppState> make_state(const fs::path& dir, const char* name, const std::string& user) {
  // The genre list must not be empty, as the generator takes a random number modulo its size. The
  // seed stays at its default, so follower and host get the same titles and artists.
  auto conn = db::open_database((dir / name).string());
  if (!conn.ok() || !bench::generate_library(*conn, bench::LibraryShape{.genres = {"Rock", "Jazz"}}))
    return nullptr;
  AppConfig cfg;
  cfg.soulseek.username = user;
  PlayerController player(std::make_shared<player::PlayerEventChannel>(),
                          std::make_shared<player::ManualOutput>());
  return std::make_shared<AppState>(std::move(cfg), std::move(*conn), std::move(player));
}

}  // namespace

int main() {
  // mkdtemp fills in the X characters in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tb-bench-parties-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  auto t0 = std::chrono::steady_clock::now();
  auto follower = make_state(root, "follower.db", "me");
  auto host = make_state(root, "host.db", kHost);
  if (!follower || !host) return 1;
  std::printf("generated two libraries of %d tracks in %.0f ms\n", bench::kTracks,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

  // Sends go nowhere (no daemon); tasks run inline.
  PartyRuntime rt;
  // Running tasks inline puts their work inside the timed call. Delayed tasks are dropped and
  // never run.
  rt.spawn = [](std::function<void()> f) { f(); };
  rt.spawn_after = [](std::chrono::milliseconds, std::function<void()>) {};
  const PartyCtx fctx{follower, rt}, hctx{host, rt};

  const auto rows = sample_rows(*follower, 500);
  std::vector<PartyTrack> queue;
  // queue[i] and rows[i] describe the same track; current() below relies on this to make the
  // player's entry match the one a sync points at.
  for (const auto& r : rows) queue.push_back(PartyTrack{r.title, r.artist, "Album", 200.0, r.id});

  // The host's Create is handled before the join, so the room already has a party to join, under
  // the id the later messages use.
  handle_party_message(fctx, kRoom, kHost, party_room_text(party::Create{kId, kHost}));
  if (!party_join(fctx, kRoom).ok()) return 1;
  // The party's current entry is what the follower's player has as its current entry.
  auto current = [&](size_t i) {
    auto pl = follower->player.lock();
    QueueTrack q;
    q.id = rows[i].id;
    q.title = rows[i].title;
    q.artist = rows[i].artist;
    // The player's queue is replaced by this single entry, so its current index is 0 whatever
    // position the party is at.
    pl->queue = {q};
    pl->current = 0;
  };

  // The texts as they arrive; writing them is the sender's work and not timed.
  std::vector<std::string> small, full;
  // Ten texts share the same ten tracks and differ in which one is current. The full set below has
  // 100 texts, at entries 0, 5, 10 up to 495.
  for (size_t at = 0; at < 10; ++at)
    small.push_back(party_room_text(
        party::Sync{kId, std::vector<PartyTrack>(queue.begin(), queue.begin() + 10), at, 1.0, true}));
  for (size_t at = 0; at < queue.size(); at += 5)
    full.push_back(party_room_text(party::Sync{kId, queue, at, 1.0, true}));
  // A well-formed sync with the right party id; only the sender's name, given at the call, sets it
  // apart from the host's.
  const std::string stranger = party_room_text(party::Sync{kId, queue, 0, 0.0, true});
  const std::string position[] = {party_room_text(party::Position{kId, 1.0}),
                                  party_room_text(party::Position{kId, 2.0})};

  report("followed sync of the playing track, 10-entry queue", timed(400, [&](int i) {
           const size_t at = static_cast<size_t>(i) % small.size();
           current(at);
           handle_party_message(fctx, kRoom, kHost, small[at]);
         }));
  std::printf("a 500-entry sync is %zu bytes\n", full[0].size());
  report("followed sync of the playing track, 500-entry queue", timed(200, [&](int i) {
           // Text k points at entry k * 5, so the player is set to that entry first. Call 137 uses
           // text 37 and entry 185.
           const size_t k = static_cast<size_t>(i) % full.size();
           current(k * 5);
           handle_party_message(fctx, kRoom, kHost, full[k]);
         }));
  report("followed position report",
         timed(400, [&](int i) { handle_party_message(fctx, kRoom, kHost, position[i % 2]); }));
  report("a stranger's 500-entry sync",
         timed(200, [&](int) { handle_party_message(fctx, kRoom, "mallory", stranger); }));
  // Valid JSON after the marker, padded with 70,000 characters. Its id is not kId, so it does not
  // name the followed party either.
  const std::string big =
      std::string(kPartyMarker) + R"({"t":"end","id":"x","pad":")" + std::string(70000, 'p') + "\"}";
  report("an oversized text", timed(200, [&](int) { handle_party_message(fctx, kRoom, kHost, big); }));

  if (!party_start(hctx, kRoom).ok()) return 1;
  // Add requests must name the host's party, whose id is known only once party_start has run.
  const std::string hosted = party_status(*host, kRoom)["id"].get<std::string>();
  // One row per timed call below, so the two counts of 400 must change together.
  const auto host_rows = sample_rows(*host, 400);
  report("a guest's add request at the host", timed(400, [&](int i) {
           // The track id 7 is the same in every request and says nothing about the host's row;
           // title and artist are what vary.
           const auto& r = host_rows[static_cast<size_t>(i)];
           // A sender each: the pacing of one sender is not what is timed.
           handle_party_message(
               hctx, kRoom, "guest" + std::to_string(i % 250),
               party_room_text(party::AddReq{hosted, PartyTrack{r.title, r.artist, "", 1.0, 7}}));
           // Sender names start over at i = 250 with guest0, so the recorded requests are cleared
           // just before. This falls inside one timed call of the 400.
           if (i % 250 == 249) host->parties.lock()->add_requests.clear();
         }));
  std::printf("host queue after the requests: %zu entries\n", party_status(*host, kRoom)["queue"].size());
  follower.reset();
  host.reset();
  // With an error code, a folder that cannot be removed does not throw and spoil a finished run.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
