// Plays a file through the default output for a number of seconds with the equaliser on, a ReplayGain
// factor and the device's own rate, and prints the process CPU seconds used per second of playback.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tb/player/engine.hpp"

using namespace tb::player;

static double cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
    return 2;
  }
  const double secs = std::atof(argv[2]);
  AudioEngine e(make_cubeb_device());
  if (!(argc > 3 && std::string(argv[3]) == "plain")) {  // "plain": no equaliser, no gain (for comparison)
    e.set_eq(std::vector<float>{3, -2, 1.5, 2, -4});
    e.set_gain(0.7079f);  // -3 dB of ReplayGain
  }
  if (auto r = e.open(argv[1]); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  if (auto r = e.play(); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  // Counted from the first second of playback on: the output library's one-time set-up (loading and
  // connecting) is not playback.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double p0 = e.position();
  double c0 = cpu_secs();
  auto t0 = std::chrono::steady_clock::now();
  // Looked at on the player monitor's rhythm (every 250 ms), so the count holds what the application
  // spends, not a faster poll of this program's own.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < secs &&
         !e.is_finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  double played = e.position() - p0;
  const uint32_t rate = e.sample_rate();
  double used = cpu_secs() - c0;
  e.stop();
  std::printf("%.6f %.3f %u\n", used / played, played, rate);
  return 0;
}
