// Decode-to-ring throughput: a 60 s FLAC 44.1 kHz/16-bit stereo file decoded by the engine's decode
// thread into the ring, drained by the manual-clock output as fast as the thread fills it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tb/player/engine.hpp"

using namespace tb::player;

// Makes the test tone with ffmpeg if the temporary folder does not hold it yet, then runs three
// rounds at each output rate, 44100 and 48000 Hz. In a round the engine fills its buffer while
// this thread empties it through the manual output, and the best round of each rate is printed.
int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "tb-bench-player";
  fs::create_directories(dir);
  fs::path file = dir / "bench60.flac";
  if (!fs::exists(file)) {
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=44100:d=60' -af 'pan=stereo|c0=c0|c1=0.5*c0' "
        "-c:a flac -sample_fmt s16 '" +
        file.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the fixture\n");
      return 1;
    }
  }
  const double audio_secs = 60.0;
  for (uint32_t rate : {44100u, 48000u}) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      auto out = std::make_shared<ManualOutput>(OutputConfig{rate, 2});
      AudioEngine e(out);
      auto t0 = std::chrono::steady_clock::now();
      if (!e.open(file.string()).ok() || !e.play().ok()) return 1;
      size_t frames = 0;
      // Both halves are needed: an empty buffer alone may only mean the decoder is behind, and a
      // finished decoder may still have frames waiting.
      while (!(e.decode_done() && e.buffered() == 0)) {
        // Two samples make one stereo frame, so 8192 buffered samples are 4096 frames.
        size_t avail = e.buffered() / 2;
        if (avail == 0) {
          std::this_thread::yield();
          continue;
        }
        frames += out->advance(avail, avail);
        (void)out->take_captured();
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // 60 s of audio drained in 0.2 s counts as 300x.
      double x = audio_secs / secs;
      if (x > best) best = x;
      if (frames < rate * 59) std::fprintf(stderr, "short decode: %zu frames\n", frames);
    }
    std::printf("decode-to-ring FLAC 44.1 kHz/16-bit%s: %.0fx real time (target >= 200x)\n",
                rate == 44100 ? "" : ", resampled to 48 kHz", best);
  }
  return 0;
}
