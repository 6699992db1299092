// Plays a file through the default output for a number of seconds with the equaliser on, a ReplayGain
// factor and the device's own rate, and prints the process CPU seconds used per second of playback.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tb/player/engine.hpp"

using namespace tb::player;

static double cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
    return 2;
  }
  const double secs = std::atof(argv[2]);
  AudioEngine e(make_cubeb_device());
  e.set_eq(std::vector<float>{3, -2, 1.5, 2, -4});
  e.set_gain(0.7079f);  // -3 dB of ReplayGain
  if (auto r = e.open(argv[1]); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  double c0 = cpu_secs();
  if (auto r = e.play(); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < secs && !e.is_finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double played = e.position();
  double used = cpu_secs() - c0;
  e.stop();
  std::printf("%.6f %.3f %u\n", used / played, played, e.sample_rate());
  return 0;
}
