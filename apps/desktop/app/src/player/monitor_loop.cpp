// The monitor thread's body and its sink: pushes go to the page, tasks to the application's runtime.
// Kept apart from the tick so that the tick links without a shell.
#include <chrono>
#include <thread>

#include "tb/app/events.hpp"
#include "tb/app/player_monitor.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

namespace {

class AppSink : public MonitorSink {
 public:
  explicit AppSink(shell::App& app) : app_(app) {}
  void push(const Json& payload) override { (void)emit(app_, event::kPlayer, payload); }
  void room_share(std::vector<std::string> rooms, std::string text) override {
    if (auto& f = player_tasks().room_share)
      app_.spawn([f, &app = app_, rooms = std::move(rooms), text = std::move(text)] { f(app, rooms, text); });
  }
  void now_playing(std::string artist, std::string title, std::string album, uint64_t dur,
                   LastfmCredentials creds) override {
    if (auto& f = player_tasks().now_playing) app_.spawn([=] { f(artist, title, album, dur, creds); });
  }
  void scrobble(QueueTrack entry, int64_t started_at, LastfmCredentials creds) override {
    if (auto& f = player_tasks().scrobble) app_.spawn([=] { f(entry, started_at, creds); });
  }
  void party_position(std::string room, std::string party_id, double secs) override {
    if (auto& f = player_tasks().party_position)
      app_.spawn([f, &app = app_, room, party_id, secs] { f(app, room, party_id, secs); });
  }

 private:
  shell::App& app_;
};

}  // namespace

void player_monitor_loop(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx) {
  AppSink sink(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (;;) {
    if (auto st = try_state(app)) monitor_tick(*st, *rx, sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace tb::app
