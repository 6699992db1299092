// AudioEngine: the output half of the player. Owns the output stream, the decode thread and the shared
// ring. Every operation runs on the caller's thread under the controller's lock; only the output
// callback and the decode thread run elsewhere, and neither takes that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/player/output.hpp"
#include "tb/player/source.hpp"

namespace tb::player {

enum class EngineState { Stopped, Playing, Paused };

class SampleRing;
class CommandChannel;
struct CallbackData;

class AudioEngine {
 public:
  explicit AudioEngine(std::shared_ptr<OutputDevice> device);
  ~AudioEngine();
  // Moving is for building the application state; a running engine is never moved.
  AudioEngine(AudioEngine&&) noexcept = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Stops, then opens and probes `path`; on success it becomes the loaded track. Errors of
  // open_audio_source, unchanged.
  Status open(const std::string& path);
  // Starts the loaded track from its beginning, or resumes a paused stream.
  Status play();
  Status pause();
  void stop();
  // Stops a track that is_finished: as stop(), but its stream plays on what the device still holds for
  // the length of its buffer before it is released. Under load the device's count of played frames can
  // run up to a buffer ahead of what has sounded; a stream stopped on it would cut the track's end.
  void end_track();
  // Releases the streams of ended tracks whose buffer has played out (the monitor's every tick).
  void release_ended_streams();
  // Moves to `secs` (clamped to 0..duration) and returns once the decode thread has landed there and a
  // fresh stream plays from there.
  Status seek(double secs);
  // Seconds of the track the device has played (handed to it, less what it still holds).
  double position() const;
  // The track was decoded to its end and the device has played all of it (or a bounded wait ran out).
  bool is_finished();
  // While playing a track decoded to its end: how long until the device has played its last sample.
  // Nothing while decoding goes on, when not playing, or when the device does not say what it played.
  std::optional<std::chrono::milliseconds> time_to_end() const;
  void set_eq(std::optional<std::vector<float>> gains);
  void set_gain(float factor);
  // Clamped to 0..1; heard once the device has played the buffers it holds.
  void set_volume(float v) noexcept;
  float volume() const noexcept { return volume_->load(std::memory_order_relaxed); }

  EngineState state() const noexcept { return state_; }
  // Samples queued for the device, and whether decoding has ended (diagnostics and tests).
  size_t buffered() const noexcept;
  bool decode_done() const noexcept;
  const std::optional<LoadedTrack>& loaded() const noexcept { return loaded_; }
  const std::optional<std::vector<float>>& eq_gains() const noexcept { return eq_gains_; }
  float gain() const noexcept { return gain_; }
  uint32_t sample_rate() const noexcept { return sample_rate_; }
  uint16_t output_channels() const noexcept { return channels_; }
  // The device, for opening its library ahead of the first play (OutputDevice::prepare) without the
  // player's lock.
  const std::shared_ptr<OutputDevice>& device() const noexcept { return device_; }

  // How long is_finished waits for the device to report the delivered audio as played.
  static constexpr std::chrono::milliseconds kDrainBound{1000};

 private:
  // A new stream in place of the running one, started when playing.
  Status restart_stream();
  // Starts the running stream again after seek() stopped it, when playing.
  void resume_stream();

  std::shared_ptr<OutputDevice> device_;
  std::optional<LoadedTrack> loaded_;
  // What open() probed, kept for the next play() while the file stays as it was.
  std::unique_ptr<OpenedSource> opened_;
  // The output configuration open() started the device's next stream for (start_ahead), until play().
  std::optional<OutputConfig> early_cfg_;
  std::unique_ptr<OutputStream> stream_;
  std::shared_ptr<CommandChannel> command_tx_;
  std::optional<std::vector<float>> eq_gains_;
  std::shared_ptr<std::atomic<float>> volume_;
  std::thread decode_thread_;
  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<CallbackData> cb_;
  float gain_ = 1.0f;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  EngineState state_ = EngineState::Stopped;
  // The clock: the track position at `base_index` of the ring's read side.
  double seek_base_ = 0.0;
  uint64_t base_index_ = 0;
  std::optional<std::chrono::steady_clock::time_point> drained_since_;
  // Streams of ended tracks playing out what they hold (end_track), with when each is released.
  struct Tail {
    std::shared_ptr<CallbackData> cb;  // declared first, so it outlives its stream
    std::unique_ptr<OutputStream> stream;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Tail> tails_;
};

}  // namespace tb::player
