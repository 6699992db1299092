#include "tb/player/engine.hpp"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include "strf.hpp"

#include "decode.hpp"
#include "ffmpeg.hpp"
#include "tb/player/ring.hpp"

namespace tb::player {

// What the output callback of one stream sees. The callback never locks.
struct CallbackData {
  std::shared_ptr<SampleRing> ring;
  std::shared_ptr<std::atomic<float>> volume;
  uint16_t channels = 2;
  // Frames handed to the device (silence included), the device frame just after the last real sample,
  // and the ring's read index after the last buffer. The callback writes them inside `seq` (odd while it
  // writes), so a reader takes the three from one buffer.
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> device_frames{0};
  std::atomic<uint64_t> last_real_end{0};
  std::atomic<uint64_t> read_index{0};
  // Silence the callback gives ahead of the ring's samples; set before the stream starts.
  size_t lead_frames = 0;
  // Until when the stream's first calls wait for their samples; set before the stream starts.
  std::chrono::steady_clock::time_point first_fill_until;
  // A device that says how much it takes at its start: frames of its first buffers still to go out, each
  // waiting for its own samples, before the decode thread is woken to refill.
  size_t start_frames = 0;
  // A device that does not say: samples the ring must hold before its first buffer, cleared by that call.
  size_t first_fill = 0;

  struct Snapshot {
    uint64_t last_real_end, read_index;
  };
  Snapshot snapshot() const noexcept {
    for (;;) {
      const uint32_t a = seq.load(std::memory_order_acquire);
      if (a & 1) {
        std::this_thread::yield();
        continue;
      }
      Snapshot s{last_real_end.load(std::memory_order_relaxed), read_index.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == a) return s;
    }
  }
};

namespace {

void output_callback(void* user, float* out, size_t frames) noexcept {
  auto* cb = static_cast<CallbackData*>(user);
  const size_t total = frames * cb->channels;
  size_t lead = std::min<size_t>(cb->lead_frames, frames) * cb->channels;
  if (cb->start_frames > 0) {
    // One of the stream's first buffers, which the server asks for in a quick run and plays only once it
    // holds them all: each waits (a bounded time) for its own samples from the decode thread that started
    // with the stream, so the first goes out as soon as it is decoded and none ends in silence.
    cb->ring->wait_for_fill(std::min(cb->ring->capacity(), total - lead), cb->first_fill_until);
  } else if (cb->first_fill) {
    // The first buffer of a device that does not say how much it takes at its start: the decode thread
    // may still be filling the ring it started with. The server plays nothing of this stream before this
    // buffer is complete, so waiting here costs no sound, while starting only once the ring is full would
    // add the server's start-up round trip to it.
    cb->ring->wait_for_fill(cb->first_fill, cb->first_fill_until);
    cb->first_fill = 0;
  }
  cb->lead_frames -= lead / cb->channels;
  for (size_t i = 0; i < lead; ++i) out[i] = 0.0f;
  // While the stream's first buffers go out (the server asks for them in a quick run of calls and starts
  // playing once it holds them), a waiting decode thread stays asleep: woken here, it would take this
  // thread's processor and hold the next buffer back by the time a refill takes.
  const bool starting = cb->start_frames > 0;
  size_t n = cb->ring->pop(std::span<float>(out + lead, total - lead), !starting);
  if (starting) {
    cb->start_frames -= std::min(cb->start_frames, frames);
    if (cb->start_frames == 0) cb->ring->refill_if_due();
  }
  for (size_t i = lead + n; i < total; ++i) out[i] = 0.0f;  // underrun: silence, not counted by the clock
  const float v = cb->volume->load(std::memory_order_relaxed);
  if (v != 1.0f)
    for (size_t i = 0; i < total; ++i) out[i] *= v;
  const uint32_t seq = cb->seq.load(std::memory_order_relaxed);
  cb->seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  uint64_t dev = cb->device_frames.load(std::memory_order_relaxed);
  if (n > 0) cb->last_real_end.store(dev + (lead + n) / cb->channels, std::memory_order_relaxed);
  cb->device_frames.store(dev + frames, std::memory_order_relaxed);
  cb->read_index.store(cb->ring->read_index(), std::memory_order_relaxed);
  cb->seq.store(seq + 2, std::memory_order_release);
}

std::shared_ptr<CallbackData> callback_data(std::shared_ptr<SampleRing> ring,
                                            std::shared_ptr<std::atomic<float>> volume, uint16_t channels) {
  auto cb = std::make_shared<CallbackData>();
  cb->read_index.store(ring->read_index());
  cb->ring = std::move(ring);
  cb->volume = std::move(volume);
  cb->channels = channels;
  return cb;
}

// Has the stream's first calls wait until the ring holds what they take (or decoding ended, or a quarter
// second went by): started on a short ring, the device's first buffers would end in silence.
void arm_first_buffer(CallbackData& cb, const OutputStream& stream, uint32_t rate, uint16_t channels) {
  cb.first_fill_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  if (const size_t start = stream.buffer_frames(); start > 0) {
    // At most four fifths of the ring go out unrefilled, so the rest covers the refill that follows.
    const size_t ring_frames = cb.ring->capacity() / std::max<uint16_t>(channels, 1);
    cb.start_frames = std::min(start, ring_frames - ring_frames / 5);
  } else {
    cb.first_fill = std::min(cb.ring->capacity(), static_cast<size_t>(rate / 10) * channels);
  }
}

// Lets a decode thread go that no stream will read: with its channel closed it ends at its next command
// check.
void release_decode_thread(SampleRing& ring, CommandChannel& channel, std::thread& thread) {
  ring.stopped.store(true);
  channel.close_sender();  // wakes the thread, which then sees the closed channel
  thread.detach();
}

}  // namespace

AudioEngine::AudioEngine(std::shared_ptr<OutputDevice> device)
    : device_(std::move(device)), volume_(std::make_shared<std::atomic<float>>(1.0f)) {}

AudioEngine::~AudioEngine() {
  stop();
  tails_.clear();  // before the device they play on
}

Status AudioEngine::open(const std::string& path) {
  if (state_ != EngineState::Stopped) stop();
  release_ended_streams();
  opened_.reset();
  if (early_cfg_) device_->cancel_start_ahead();  // an open that no play() followed
  early_cfg_.reset();
  // The device starts its next stream while the file is probed: the sound server's start-up then runs
  // beside the probe instead of after it. The stream waits for the renderer play() gives it.
  if (auto cfg = device_->default_config(); cfg && cfg->channels != 0 && cfg->sample_rate != 0) {
    early_cfg_ = *cfg;
    device_->start_ahead(*cfg);
  }
  auto src = open_audio_source(path);
  if (!src) {
    device_->cancel_start_ahead();
    early_cfg_.reset();
    return std::move(src).error();
  }
  loaded_ = make_loaded_track(path, *src);
  opened_ = std::make_unique<OpenedSource>(std::move(src).value());
  return {};
}

Status AudioEngine::play() {
  if (state_ == EngineState::Playing) return {};
  if (state_ == EngineState::Paused) {
    if (stream_) {
      auto st = stream_->start();
      if (!st) return make_error(strf("failed to resume output stream: {}", st.error().full()));
    }
    state_ = EngineState::Playing;
    drained_since_.reset();
    return {};
  }
  if (!loaded_) return make_error("no track loaded; call open() first");

  // A stream open() started and this play does not take is let go on every way out.
  struct LetGoUnused {
    OutputDevice& device;
    bool armed;
    ~LetGoUnused() {
      if (armed) device.cancel_start_ahead();
    }
  } let_go{*device_, early_cfg_.has_value()};
  OutputConfig cfg;
  if (early_cfg_) {
    cfg = *early_cfg_;  // read by open() a moment ago
    early_cfg_.reset();
  } else {
    TB_TRY_ASSIGN(cfg, device_->default_config());
  }
  if (cfg.channels == 0 || cfg.sample_rate == 0) return make_error("no default audio output device");

  auto ring = std::make_shared<SampleRing>(cfg.sample_rate, cfg.channels);
  auto channel = std::make_shared<CommandChannel>();
  channel->set_wake_target(ring);

  // The file is opened again for decoding, unless the demuxer open() probed (and nothing has decoded from)
  // still reads the very file the path names, unchanged: a second probe would find the same, a few
  // hundred microseconds later. A file removed or replaced since is opened anew, its error reported.
  std::unique_ptr<OpenedSource> source = std::move(opened_);
  if (!source || !still_names(*source, loaded_->path)) {
    auto reopened = open_audio_source(loaded_->path);
    if (!reopened) return std::move(reopened).error().context("failed to set up decoder");
    source = std::make_unique<OpenedSource>(std::move(reopened).value());
  }
  auto decoder = Decoder::create(source->impl());
  if (!decoder) return std::move(decoder).error().context("failed to set up decoder");

  DecodeContext ctx;
  ctx.commands = channel;
  ctx.eq = equalizer_for(eq_gains_, cfg.sample_rate, cfg.channels);
  ctx.source = std::move(source);
  ctx.decoder = std::make_unique<Decoder>(std::move(decoder).value());
  ctx.ring = ring;
  ctx.out_rate = cfg.sample_rate;
  ctx.out_channels = cfg.channels;
  ctx.gain = gain_;

  // Decoding starts before the stream is built: the ring fills while the sound server sets the stream up.
  std::thread thread;
  try {
    thread = std::thread(decode_loop, std::move(ctx));
  } catch (const std::system_error& e) {
    return make_error(e.what()).context("failed to spawn decode thread");
  }

  auto cb = callback_data(ring, volume_, cfg.channels);
  auto built = device_->build_stream(cfg, &output_callback, cb.get());
  if (!built) {
    release_decode_thread(*ring, *channel, thread);
    return make_error(strf("failed to build output stream: {}", built.error().full()));
  }
  std::unique_ptr<OutputStream> stream = std::move(built).value();

  arm_first_buffer(*cb, *stream, cfg.sample_rate, cfg.channels);
  auto started = stream->start();
  if (!started) {
    release_decode_thread(*ring, *channel, thread);
    return make_error(strf("failed to start output stream: {}", started.error().full()));
  }
  stream_ = std::move(stream);
  decode_thread_ = std::move(thread);
  command_tx_ = std::move(channel);
  ring_ = std::move(ring);
  cb_ = std::move(cb);
  sample_rate_ = cfg.sample_rate;
  channels_ = cfg.channels;
  seek_base_ = 0.0;
  base_index_ = 0;
  drained_since_.reset();
  state_ = EngineState::Playing;
  return {};
}

Status AudioEngine::pause() {
  if (state_ != EngineState::Playing) return {};
  if (stream_) {
    auto st = stream_->pause();
    if (!st) return make_error(strf("failed to pause output stream: {}", st.error().full()));
  }
  state_ = EngineState::Paused;
  return {};
}

void AudioEngine::stop() {
  if (stream_) (void)stream_->pause();
  if (command_tx_) (void)command_tx_->send(EngineCommand(EngineCommand::Kind::Stop));
  if (ring_) {
    ring_->stopped.store(true, std::memory_order_release);
    ring_->wake();
  }
  if (command_tx_) command_tx_->close_sender();
  if (decode_thread_.joinable()) decode_thread_.join();
  opened_.reset();  // a later play() starts from a fresh open
  stream_.reset();  // the callback's data must outlive the stream
  command_tx_.reset();
  ring_.reset();
  cb_.reset();
  sample_rate_ = 0;
  channels_ = 0;
  drained_since_.reset();
  state_ = EngineState::Stopped;
}

void AudioEngine::end_track() {
  if (stream_ && cb_ && state_ == EngineState::Playing && sample_rate_ > 0) {
    // Its buffer's length, and a tenth of a second for the server's own step.
    const auto hold =
        std::chrono::milliseconds(uint64_t(stream_->buffer_frames()) * 1000 / sample_rate_ + 100);
    tails_.push_back({cb_, std::move(stream_), std::chrono::steady_clock::now() + hold});
  }
  stop();
}

void AudioEngine::release_ended_streams() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tails_, [&](Tail& t) {
    if (now < t.until) return false;
    t.stream.reset();  // now: the erase moves other entries over this one, callback data first
    return true;
  });
}

Status AudioEngine::seek(double secs) {
  if (state_ == EngineState::Stopped) return make_error("cannot seek while stopped; call play() first");
  double t = std::isnan(secs) || secs < 0 ? 0.0 : secs;
  if (loaded_ && loaded_->duration && *loaded_->duration < t) t = *loaded_->duration;
  if (!command_tx_) return make_error("no active playback");
  // The running stream stops first: a buffer it took after the decode thread landed would go with it.
  if (stream_ && state_ == EngineState::Playing) (void)stream_->pause();
  auto reply = std::make_shared<std::promise<Result<SeekLanding>>>();
  auto fut = reply->get_future();
  EngineCommand cmd(EngineCommand::Kind::Seek);
  cmd.secs = t;
  cmd.reply = std::move(reply);
  if (!command_tx_->send(std::move(cmd))) {
    resume_stream();
    return make_error("decode thread is gone");
  }
  try {
    Result<SeekLanding> got = fut.get();
    if (!got) {
      resume_stream();
      return std::move(got).error();
    }
    seek_base_ = got->secs;
    base_index_ = got->ring_index;
    drained_since_.reset();
  } catch (const std::future_error&) {
    resume_stream();
    return make_error("decode thread stopped during seek");
  }
  return restart_stream();
}

void AudioEngine::resume_stream() {
  if (stream_ && state_ == EngineState::Playing) (void)stream_->start();
}

Status AudioEngine::restart_stream() {
  // The device still holds the last buffers of the old position: a fresh stream drops them, so the new
  // position is heard at once rather than after them. When no new stream can be built, the old one plays
  // on (its buffers first, then the new position).
  if (!stream_ || !ring_) return {};
  auto cb = callback_data(ring_, volume_, channels_);
  auto built = device_->build_stream(OutputConfig{sample_rate_, channels_}, &output_callback, cb.get());
  if (!built) {
    resume_stream();
    return {};
  }
  cb->lead_frames = (*built)->lead_in_frames();  // the landing's first sample is then heard
  stream_.reset();  // released before the new one starts: one consumer of the ring at a time
  stream_ = std::move(built).value();
  cb_ = std::move(cb);
  if (state_ != EngineState::Playing) return {};  // paused: play() starts it
  arm_first_buffer(*cb_, *stream_, sample_rate_, channels_);
  if (auto st = stream_->start(); !st) {
    state_ = EngineState::Paused;  // a later play() tries the stream again
    return make_error(strf("failed to start output stream: {}", st.error().full()));
  }
  return {};
}

double AudioEngine::position() const {
  if (sample_rate_ == 0 || !ring_ || !cb_) return 0.0;
  const auto snap = cb_->snapshot();
  const uint64_t r = snap.read_index;
  uint64_t frames = r > base_index_ ? (r - base_index_) / channels_ : 0;
  // What the device holds and has not played yet is not heard yet (up to its buffer, about 300 ms).
  // A stream whose server has not yet said what it played has played nothing heard: its first callback
  // may already have filled the device.
  if (stream_) {
    const uint64_t played = stream_->played_frames().value_or(0);
    if (snap.last_real_end > played) frames -= std::min(frames, snap.last_real_end - played);
  }
  return seek_base_ + static_cast<double>(frames) / static_cast<double>(sample_rate_);
}

size_t AudioEngine::buffered() const noexcept {
  return ring_ ? ring_->queued() : 0;
}
bool AudioEngine::decode_done() const noexcept {
  return ring_ && ring_->decode_done.load();
}

bool AudioEngine::is_finished() {
  if (state_ == EngineState::Stopped || !ring_) return false;
  if (!ring_->decode_done.load(std::memory_order_acquire) || !ring_->empty()) {
    drained_since_.reset();
    return false;
  }
  // Everything was handed over; the track ends when the device has played it.
  uint64_t end = cb_->last_real_end.load(std::memory_order_acquire);
  if (auto played = stream_ ? stream_->played_frames() : std::nullopt; played && *played >= end) return true;
  if (state_ != EngineState::Playing) {
    drained_since_.reset();
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  if (!drained_since_) drained_since_ = now;
  return now - *drained_since_ >= kDrainBound;
}

std::optional<std::chrono::milliseconds> AudioEngine::time_to_end() const {
  if (state_ != EngineState::Playing || !ring_ || !cb_ || sample_rate_ == 0 || channels_ == 0)
    return std::nullopt;
  if (!ring_->decode_done.load(std::memory_order_acquire)) return std::nullopt;
  auto played = stream_ ? stream_->played_frames() : std::nullopt;
  if (!played) return std::nullopt;
  // Frames still in the ring, then those the device holds and has not played.
  uint64_t frames = ring_->queued() / channels_;
  const uint64_t end = cb_->last_real_end.load(std::memory_order_acquire);
  if (end > *played) frames += end - *played;
  return std::chrono::milliseconds(frames * 1000 / sample_rate_);
}

void AudioEngine::set_eq(std::optional<std::vector<float>> gains) {
  eq_gains_ = gains;
  if (command_tx_) {
    EngineCommand cmd(EngineCommand::Kind::SetEq);
    cmd.eq = std::move(gains);
    (void)command_tx_->send(std::move(cmd));
  }
}

void AudioEngine::set_gain(float factor) {
  gain_ = factor;
  if (command_tx_) {
    EngineCommand cmd(EngineCommand::Kind::SetGain);
    cmd.gain = factor;
    (void)command_tx_->send(std::move(cmd));
  }
}

void AudioEngine::set_volume(float v) noexcept {
  if (std::isnan(v)) v = 0.0f;
  volume_->store(std::clamp(v, 0.0f, 1.0f), std::memory_order_relaxed);
}

}  // namespace tb::player
