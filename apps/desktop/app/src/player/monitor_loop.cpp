// The monitor thread's body. Kept apart from the tick so that the tick links without a shell.
#include <chrono>
#include <thread>

#include "tb/app/player_monitor.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

void player_monitor_loop(shell::App& app, std::shared_ptr<player::PlayerEventChannel> rx) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto st = try_state(app)) prepare_player(*st);
  for (;;) {
    if (auto st = try_state(app)) monitor_tick(*st, *rx);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace tb::app
