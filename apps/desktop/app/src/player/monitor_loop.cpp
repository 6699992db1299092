// The monitor thread's body. Kept apart from the tick so that the tick links without a shell.
#include <chrono>
#include <thread>

#include "tb/app/player_monitor.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

void player_monitor_loop(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto st = try_state(app)) prepare_player(*st);
  using namespace std::chrono_literals;
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + 250ms;
    if (auto st = try_state(app)) {
      monitor_tick(*st, *rx);
      // A track that ends before the next tick hands over to the next one as it ends, not at the tick.
      player::wake_at_track_ends(next, [&] { return monitor_track_end(*st); });
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace tb::app
