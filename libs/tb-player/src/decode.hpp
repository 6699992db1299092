// The decode thread and the command channel the engine drives it through.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tb/base/result.hpp"
#include "tb/player/eq.hpp"
#include "tb/player/ring.hpp"
#include "tb/player/source.hpp"

namespace tb::player {

class Decoder;

// Where a seek landed: the track position and the ring's write index from which samples belong to it.
struct SeekLanding {
  double secs = 0.0;
  uint64_t ring_index = 0;
};

struct EngineCommand {
  enum class Kind { Seek, Stop, SetGain, SetEq };
  explicit EngineCommand(Kind k = Kind::Stop) : kind(k) {}
  Kind kind;
  double secs = 0.0;
  std::shared_ptr<std::promise<Result<SeekLanding>>> reply;
  float gain = 1.0f;
  std::optional<std::vector<float>> eq;
};

// Multi-producer channel bounded to 8 commands. The engine closes its side when it lets the thread go;
// the thread closes its side when it ends, so later sends fail.
class CommandChannel {
 public:
  static constexpr size_t kBound = 8;
  // Waits while the queue is full; false when the receiving thread is gone.
  bool send(EngineCommand cmd);
  enum class Recv { Got, Empty, Closed };
  Recv try_recv(EngineCommand& out);
  // Every send and close also wakes the decode thread's wait on the ring.
  void set_wake_target(std::shared_ptr<SampleRing> ring) { wake_ = std::move(ring); }
  void close_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EngineCommand> q_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<SampleRing> wake_;
};

struct DecodeContext {
  std::shared_ptr<CommandChannel> commands;
  std::optional<Equalizer> eq;
  std::unique_ptr<OpenedSource> source;
  std::unique_ptr<Decoder> decoder;
  std::shared_ptr<SampleRing> ring;
  uint32_t out_rate = 0;
  uint16_t out_channels = 0;
  float gain = 1.0f;
};

void decode_loop(DecodeContext ctx);

// Brings interleaved `in` (s channels) to d channels: d = 1 mixes channels 0 and 1; a mono source fills
// every channel; otherwise channel min(i, s - 1).
std::vector<float> remap_channels(std::span<const float> in, uint16_t s, uint16_t d);

// The gain step: skipped within 0.0001 of unity.
void apply_gain(std::span<float> samples, float gain) noexcept;

// Splits a seek target into whole seconds and nanoseconds; none when the fraction rounds up to a second.
std::optional<std::pair<int64_t, uint32_t>> split_seek_time(double t) noexcept;

}  // namespace tb::player
