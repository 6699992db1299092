// Audio output devices. The engine talks to an OutputDevice: the system's default device through cubeb,
// or, in unit tests, a device of our own whose clock the test advances by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::player {

struct OutputConfig {
  uint32_t sample_rate = 48000;
  uint16_t channels = 2;
};

// Fills `frames` interleaved frames of `out`. Runs on the device's real-time thread: it must not allocate,
// lock, log or wait, except in a stream's very first call, which may wait (a bounded time) for the first
// samples of a decoder started with the stream.
using RenderFn = void (*)(void* user, float* out, size_t frames) noexcept;

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Errors carry the library's text alone; the engine adds its own wording.
  virtual Status start() = 0;
  virtual Status pause() = 0;
  // Frames the device has actually played since the stream started; none when it cannot tell.
  virtual std::optional<uint64_t> played_frames() = 0;
  // Frames the device asks for at once when it starts (it fills its whole buffer); 0 when it does not say.
  virtual size_t buffer_frames() const { return 0; }
  // Silence to give ahead of the first sample when a stream takes over from another mid-track (a seek):
  // a sound server may drop the first few milliseconds of a stream that joins its device mid-period.
  virtual size_t lead_in_frames() const { return 0; }
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Error texts: "no default audio output device", "failed to get default output config: {}".
  virtual Result<OutputConfig> default_config() = 0;
  // A 32-bit float stream at `cfg`, built but not started. Errors carry the library's text.
  virtual Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& cfg, RenderFn fn,
                                                             void* user) = 0;
  // Opens what the first stream needs (the library, the connection to the sound server) ahead of it, so
  // that the first play does not wait for it. Any thread, any number of times; a failure is left for
  // default_config to report.
  virtual void prepare() {}
  // A play of `cfg` is about to follow: a device may start its next stream now, in the background, so
  // that the sound server's start-up runs while the file is opened. The stream's first call then waits
  // (a bounded time) for the renderer build_stream binds. Devices without this do nothing.
  virtual void start_ahead(const OutputConfig& cfg) { (void)cfg; }
  // The play announced by start_ahead will not come: a stream it started is let go.
  virtual void cancel_start_ahead() {}
};

// The system's default output device through cubeb (one library context for the device's lifetime).
std::shared_ptr<OutputDevice> make_cubeb_device();

// A device on a manual clock. advance() renders on the calling thread, as the device thread would.
class ManualOutput : public OutputDevice {
 public:
  explicit ManualOutput(OutputConfig cfg = {}) : cfg_(cfg) {}

  Result<OutputConfig> default_config() override;
  Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& cfg, RenderFn fn,
                                                     void* user) override;

  // Renders `frames` frames in buffers of `period` frames on the running stream (nothing when none runs or
  // it is paused) and appends them to the captured output. Returns the frames rendered.
  size_t advance(size_t frames, size_t period = 480);
  // The device holds `frames` frames between rendering and "playing" them.
  void set_latency(uint64_t frames);
  // The next build_stream / start fails with this text.
  void fail_next_build(std::string text);
  void fail_next_start(std::string text);
  void set_config(OutputConfig cfg);

  bool running() const;
  // Everything rendered so far (interleaved), since the last take.
  std::vector<float> take_captured();
  size_t streams_built() const;
  // Streams built and not yet released.
  size_t streams_alive() const;

 private:
  friend class ManualStream;
  mutable std::mutex mu_;
  OutputConfig cfg_;
  uint64_t latency_ = 0;
  std::optional<std::string> fail_build_, fail_start_;
  class ManualStream* active_ = nullptr;
  std::vector<float> captured_;
  size_t built_ = 0;
  size_t alive_ = 0;
};

}  // namespace tb::player
