// A private PulseAudio null sink per test process, made the default for this process (PULSE_SINK), and a
// recorder of its monitor. Needs the server that scripts/test-env starts (TB_PULSE=1).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tb::player::test {

inline std::string run_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class NullSink {
 public:
  NullSink() {
    if (!std::getenv("TB_PULSE")) {
      ADD_FAILURE() << "no PulseAudio server: run the playback tests through scripts/test-env";
      return;
    }
    name_ = "tb_case_" + std::to_string(::getpid());
    module_ = run_out("pactl load-module module-null-sink sink_name=" + name_ +
                      " format=float32le rate=48000 channels=2 2>&1");
    if (module_.empty() || module_.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "cannot make a null sink: " << module_;
      module_.clear();
      return;
    }
    setenv("PULSE_SINK", name_.c_str(), 1);
    // An idle null sink renders in 2 s blocks and only notices a new stream at the end of one; a silent
    // low-latency stream kept connected holds it at a few milliseconds, as a real device runs.
    std::string dev = name_;
    const char* argv[] = {
        "pacat",        "-d",           dev.c_str(), "--latency-msec=10", "--format=float32le",
        "--rate=48000", "--channels=2", "--raw",     "/dev/zero",         nullptr};
    if (posix_spawnp(&keepalive_, "pacat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      ADD_FAILURE() << "cannot start pacat";
      return;
    }
    for (int i = 0; i < 100 && sink_latency_us() > 100000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The sink's current latency from `pactl list sinks`.
  long sink_latency_us() const {
    std::string all = run_out("pactl list sinks");
    auto at = all.find("Name: " + name_);
    if (at == std::string::npos) return -1;
    auto lat = all.find("Latency: ", at);
    return lat == std::string::npos ? -1 : std::atol(all.c_str() + lat + 9);
  }
  ~NullSink() {
    stop();
    if (keepalive_ > 0) {
      kill(keepalive_, SIGTERM);
      waitpid(keepalive_, nullptr, 0);
    }
    if (!module_.empty()) run_out("pactl unload-module " + module_);
  }
  bool ok() const { return !module_.empty(); }

  // Starts recording the monitor (interleaved stereo float at 48 kHz) and returns once the recorder
  // delivers sound: a loaded machine may take a while to start it, and what plays before is not heard.
  void record() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string dev = name_ + ".monitor";
    const char* argv[] = {
        "parec",        "-d",    dev.c_str(), "--latency-msec=10", "--format=float32le", "--rate=48000",
        "--channels=2", "--raw", nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "parec", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      std::string pending;
      for (;;) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t whole = pending.size() / sizeof(float) * sizeof(float);
        size_t at = samples_.size();
        samples_.resize(at + whole / sizeof(float));
        std::memcpy(samples_.data() + at, pending.data(), whole);
        pending.erase(0, whole);
        frames_ = samples_.size() / 2;
      }
    });
    EXPECT_TRUE(wait_frames(1)) << "the recorder delivered nothing";
  }

  // Stops the recorder once it has delivered `tail_ms` more of sound (the sound still on its way through
  // the server comes in meanwhile, however late) and returns the recording.
  std::vector<float> stop(int tail_ms = 0) {
    if (pid_ <= 0) return samples_;
    EXPECT_TRUE(wait_frames(frames_ + static_cast<size_t>(tail_ms) * 48)) << "the recorder stalled";
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(fd_);
    return samples_;
  }

 private:
  // Waits (at most 20 s) until the recording holds `n` frames.
  bool wait_frames(size_t n) const {
    for (int i = 0; i < 2000 && frames_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return frames_ >= n;
  }

  std::string name_, module_;
  pid_t pid_ = -1, keepalive_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<float> samples_;
  std::atomic<size_t> frames_{0};  // frames in samples_, read while the reader writes
};

// Frames (of the stereo recording) where the signal is present: first and last above `thr`.
struct Span {
  size_t first = 0, last = 0;
  bool found = false;
  double secs() const { return found ? double(last - first + 1) / 48000.0 : 0; }
};
inline Span signal_span(const std::vector<float>& rec, float thr = 0.02f, size_t from = 0) {
  Span s;
  for (size_t f = from; f < rec.size() / 2; ++f) {
    if (std::fabs(rec[2 * f]) > thr || std::fabs(rec[2 * f + 1]) > thr) {
      if (!s.found) s.first = f;
      s.found = true;
      s.last = f;
    }
  }
  return s;
}

// The longest run of frames below `thr` between two present frames, in seconds.
inline double longest_gap(const std::vector<float>& rec, Span s, float thr = 0.02f) {
  size_t best = 0, run = 0;
  for (size_t f = s.first; f <= s.last; ++f) {
    bool quiet = std::fabs(rec[2 * f]) <= thr && std::fabs(rec[2 * f + 1]) <= thr;
    run = quiet ? run + 1 : 0;
    best = std::max(best, run);
  }
  return double(best) / 48000.0;
}

// Frames [a, b) of one channel of the stereo recording, as interleaved stereo for the measurements.
inline std::vector<float> frames(const std::vector<float>& rec, size_t a, size_t b) {
  // A sound shorter than the measurement needs fails the test rather than reading outside the recording.
  if (a >= b || 2 * b > rec.size()) {
    ADD_FAILURE() << "frames [" << a << ", " << b << ") lie outside the recorded sound";
    return {};
  }
  return std::vector<float>(rec.begin() + static_cast<std::ptrdiff_t>(2 * a),
                            rec.begin() + static_cast<std::ptrdiff_t>(2 * b));
}

// Median over 100 ms blocks of the `freq` amplitude on channel `ch`: one late buffer on a loaded machine
// does not move it, a wrong level does.
template <typename Amp>
double median_amplitude(const std::vector<float>& stereo, size_t ch, double freq, Amp amp) {
  std::vector<double> v;
  const size_t block = 4800 * 2;
  for (size_t at = 0; at + block <= stereo.size(); at += block) {
    std::vector<float> b(stereo.begin() + static_cast<std::ptrdiff_t>(at),
                         stereo.begin() + static_cast<std::ptrdiff_t>(at + block));
    v.push_back(amp(b, 2, ch, freq, 48000.0));
  }
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tb::player::test
