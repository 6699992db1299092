// Drives an engine on the manual-clock output the way a device would, without ever outrunning decoding.
#pragma once

#include <chrono>
#include <thread>

#include "tb/player/engine.hpp"
#include "tb/player/output.hpp"

namespace tb::player::test {

// Renders up to `frames` frames; waits for the decode thread so no underrun enters the capture.
inline size_t render(ManualOutput& out, AudioEngine& e, size_t frames, size_t period = 480) {
  size_t done = 0;
  const size_t ch = e.output_channels() ? e.output_channels() : 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < frames && std::chrono::steady_clock::now() < deadline) {
    size_t want = std::min(period, frames - done);
    if (e.buffered() < want * ch && !e.decode_done()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (e.buffered() == 0 && e.decode_done()) break;
    done += out.advance(want, want);
  }
  return done;
}

// Renders until the engine reports the track finished (bounded).
inline bool render_to_end(ManualOutput& out, AudioEngine& e, size_t period = 480) {
  for (int i = 0; i < 20000; ++i) {
    if (e.is_finished()) return true;
    // Decoding can end after the last samples were rendered: only a device that still holds frames
    // (latency) needs to play on for the track to finish.
    if (render(out, e, period, period) == 0 && !e.is_finished()) out.advance(period, period);
  }
  return false;
}

}  // namespace tb::player::test
