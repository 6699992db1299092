// The default output device through cubeb. One library context lives as long as the device object.
#include <cubeb/cubeb.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "strf.hpp"

#include "tb/player/output.hpp"

namespace tb::player {

namespace {

std::string cubeb_error_text(int rc) {
  switch (rc) {
    case CUBEB_ERROR_INVALID_FORMAT:
      return "invalid format";
    case CUBEB_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case CUBEB_ERROR_NOT_SUPPORTED:
      return "not supported";
    case CUBEB_ERROR_DEVICE_UNAVAILABLE:
      return "device unavailable";
    default:
      return strf("error {}", rc);
  }
}

// The default configuration's failure: the library's plain "error" there means that no backend reached a
// sound server or a device, which is what a person needs to be told.
std::string config_error_text(int rc) {
  if (rc == CUBEB_ERROR) return strf("no sound server or output device reachable (error {})", rc);
  return cubeb_error_text(rc);
}

class CubebStream : public OutputStream {
 public:
  // `fn` null: a stream built ahead, whose renderer bind() gives it when it is handed out.
  CubebStream(RenderFn fn, void* user, uint16_t channels, uint32_t latency, uint32_t rate)
      : fn_(fn), user_(user), channels_(channels), latency_(latency), rate_(rate), bound_(fn != nullptr) {}
  ~CubebStream() override {
    {
      std::lock_guard lk(bind_mu_);
      released_ = true;  // a first call still waiting for its renderer gives silence and returns
    }
    bind_cv_.notify_all();
    if (stm_) {
      cubeb_stream_stop(stm_);
      cubeb_stream_destroy(stm_);
    }
  }
  Status start() override {
    if (early_) {  // started while the file was opened, for this very play: its first call waits here
      early_ = false;
      bind(pending_fn_, pending_user_);
      if (early_rc_ == CUBEB_OK) return {};
    }
    int rc = cubeb_stream_start(stm_);
    if (rc != CUBEB_OK) return make_error(cubeb_error_text(rc));
    return {};
  }
  Status pause() override {
    int rc = cubeb_stream_stop(stm_);
    if (rc != CUBEB_OK) return make_error(cubeb_error_text(rc));
    return {};
  }
  // Counted from the renderer's first frame: the silence a stream started early gave while it waited in
  // vain for its renderer went out before it, and the renderer's count of frames (its clock, the end of
  // its last real sample) starts after it. Counted in, a track that took long to open would read as
  // played to its end that much early, and the next one would start over its last moments.
  std::optional<uint64_t> played_frames() override {
    uint64_t pos = 0;
    if (cubeb_stream_get_position(stm_, &pos) != CUBEB_OK) return std::nullopt;
    const uint64_t unbound = unbound_frames_.load(std::memory_order_acquire);
    return pos > unbound ? pos - unbound : 0;
  }
  size_t buffer_frames() const override { return latency_; }
  // The PulseAudio server cuts about 4 ms off the start of a stream that joins a running device.
  size_t lead_in_frames() const override { return rate_ / 100; }

  static long data_cb(cubeb_stream*, void* user, const void*, void* out, long nframes) {
    auto* self = static_cast<CubebStream*>(user);
    if (!self->bound_.load(std::memory_order_acquire) && !self->wait_for_renderer()) {
      std::memset(out, 0, static_cast<size_t>(nframes) * self->channels_ * sizeof(float));
      self->unbound_frames_.fetch_add(static_cast<uint64_t>(nframes), std::memory_order_release);
      return nframes;
    }
    self->fn_(self->user_, static_cast<float*>(out), static_cast<size_t>(nframes));
    return nframes;  // fewer would make the library drain and stop the stream
  }
  static void state_cb(cubeb_stream*, void* user, cubeb_state state) {
    if (state != CUBEB_STATE_ERROR) return;
    static_cast<CubebStream*>(user)->failed_.store(true, std::memory_order_relaxed);
    std::fputs("audio stream error: stream entered the error state\n", stderr);
  }

  // The renderer of a stream built ahead, given when it is handed out: before it is started, or while a
  // stream started early waits for it in its first call.
  void bind(RenderFn fn, void* user) {
    {
      std::lock_guard lk(bind_mu_);
      fn_ = fn;
      user_ = user;
      bound_.store(true, std::memory_order_release);
    }
    bind_cv_.notify_all();
  }
  // A stream started early gets its renderer at start(), once its new owner has set up what the
  // renderer reads.
  void bind_at_start(RenderFn fn, void* user) {
    pending_fn_ = fn;
    pending_user_ = user;
  }
  // Starts the stream before its renderer is known; its first call waits for bind() until `until`.
  void start_early(std::chrono::steady_clock::time_point until) {
    {
      std::lock_guard lk(bind_mu_);
      wait_until_ = until;
    }
    early_rc_ = cubeb_stream_start(stm_);
    early_ = true;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  cubeb_stream* stm_ = nullptr;

 private:
  // On the library's thread: false when no renderer came in time (or the stream is being released).
  bool wait_for_renderer() {
    std::unique_lock lk(bind_mu_);
    bind_cv_.wait_until(lk, wait_until_, [&] { return bound_.load(std::memory_order_relaxed) || released_; });
    return bound_.load(std::memory_order_acquire);
  }

  RenderFn fn_;
  void* user_;
  uint16_t channels_;
  uint32_t latency_;
  uint32_t rate_;
  std::atomic<bool> failed_{false};
  // Frames of silence given before the renderer was bound (a stream started early, its renderer late).
  std::atomic<uint64_t> unbound_frames_{0};
  std::mutex bind_mu_;
  std::condition_variable bind_cv_;
  std::atomic<bool> bound_;
  bool released_ = false;
  std::chrono::steady_clock::time_point wait_until_{};
  // Set by the device's thread before build_stream hands the stream out, read by its new owner after.
  bool early_ = false;
  int early_rc_ = CUBEB_OK;
  RenderFn pending_fn_ = nullptr;
  void* pending_user_ = nullptr;
};

// Building a stream costs the sound server two round trips (about a millisecond and a half, many more on
// a loaded machine) on the way to the first sound. So the device keeps one stream built ahead, unstarted,
// for the configuration last asked for: build_stream hands it out when the configuration still matches
// and a thread of the device builds the next one shortly after, away from the start it would slow. An
// unstarted stream costs the server nothing but its place in the stream list.
class CubebDevice : public OutputDevice {
 public:
  ~CubebDevice() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (ahead_thread_.joinable()) ahead_thread_.join();
    ahead_.reset();  // streams go before their context
    if (ctx_) cubeb_destroy(ctx_);
  }

  void prepare() override {
    auto cfg = default_config();
    if (cfg) build_ahead_for(*cfg);
  }

  // Starting a stream waits for the sound server's answer (a round trip, longer on a loaded machine):
  // the device's thread starts the stream built ahead while the player opens the file.
  void start_ahead(const OutputConfig& cfg) override {
    std::lock_guard lk(mu_);
    if (quit_ || early_ != Early::Idle || !ahead_ || !same(ahead_cfg_, cfg) || ahead_->failed()) return;
    early_ = Early::Wanted;
    cv_.notify_all();
  }

  void cancel_start_ahead() override {
    std::unique_ptr<CubebStream> gone;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return early_ != Early::Running || quit_; });
      if (early_ == Early::Idle) return;
      if (early_ == Early::Done) {
        gone = std::move(ahead_);  // it has started: a fresh one is built ahead instead
        wanted_ = true;
      }
      early_ = Early::Idle;
      cv_.notify_all();
    }
  }

  Result<OutputConfig> default_config() override {
    cubeb* ctx = context();
    if (!ctx) return make_error("no default audio output device");
    uint32_t rate = 0, channels = 0;
    int rc = cubeb_get_preferred_sample_rate(ctx, &rate);
    if (rc != CUBEB_OK)
      return make_error(strf("failed to get default output config: {}", config_error_text(rc)));
    rc = cubeb_get_max_channel_count(ctx, &channels);
    if (rc != CUBEB_OK)
      return make_error(strf("failed to get default output config: {}", config_error_text(rc)));
    if (channels == 0 || rate == 0) return make_error("no default audio output device");
    return OutputConfig{rate, static_cast<uint16_t>(std::min<uint32_t>(channels, 32))};
  }

  Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& cfg, RenderFn fn,
                                                     void* user) override {
    std::unique_ptr<CubebStream> ready, stale;
    bool started = false;
    {
      std::unique_lock lk(mu_);
      // A start under way for this play ends first: the stream is then handed out running. One the
      // thread has not taken up yet is dropped, the stream handed out unstarted, as without it.
      if (early_ == Early::Wanted) early_ = Early::Idle;
      cv_.wait(lk, [&] { return early_ == Early::Idle || early_ == Early::Done || quit_; });
      started = early_ == Early::Done;
      early_ = Early::Idle;
      if (ahead_ && same(ahead_cfg_, cfg) && !ahead_->failed())
        ready = std::move(ahead_);
      else
        stale = std::move(ahead_);  // another configuration, or broken: released below, unlocked
    }
    stale.reset();
    if (!ready) {
      auto built = make_stream(cfg, fn, user);
      if (!built) return std::move(built).error();
      ready = std::move(built).value();
    } else if (started) {
      ready->bind_at_start(fn, user);
    } else {
      ready->bind(fn, user);
    }
    build_ahead_for(cfg);
    return std::unique_ptr<OutputStream>(std::move(ready));
  }

 private:
  static bool same(const OutputConfig& a, const OutputConfig& b) {
    return a.sample_rate == b.sample_rate && a.channels == b.channels;
  }

  // The library context, made on first use; a failed attempt is tried again at the next use. prepare()
  // and the thread that builds ahead may run beside the player's calls, hence the lock.
  cubeb* context() {
    std::lock_guard lk(ctx_mu_);
    if (!ctx_ && cubeb_init(&ctx_, "Tambrel", nullptr) != CUBEB_OK) ctx_ = nullptr;
    return ctx_;
  }

  Result<std::unique_ptr<CubebStream>> make_stream(const OutputConfig& cfg, RenderFn fn, void* user) {
    cubeb* ctx = context();
    if (!ctx) return make_error("no audio context");
    cubeb_stream_params params{};
    params.format = CUBEB_SAMPLE_FLOAT32NE;
    params.rate = cfg.sample_rate;
    params.channels = cfg.channels;
    params.layout = CUBEB_LAYOUT_UNDEFINED;
    params.prefs = CUBEB_STREAM_PREF_NONE;
    uint32_t latency = 0;
    if (cubeb_get_min_latency(ctx, &params, &latency) != CUBEB_OK) latency = cfg.sample_rate / 50;
    // 400 ms asked for: the sound server then keeps about 300 ms and wakes its device and us about every
    // 100 ms. Each wake-up costs both processes more than the decoding of that stretch does, so shorter
    // buffers cost several times the CPU. A pause acts at once (the server stops the stream), a seek
    // starts a fresh stream (AudioEngine::seek), and the position counts what the device has played; a
    // volume change is heard once the server has played what it holds. The library takes at most 96,000
    // frames.
    latency = std::min<uint32_t>(std::max(latency, cfg.sample_rate / 5 * 2), 96000);
    auto s = std::make_unique<CubebStream>(fn, user, cfg.channels, latency, cfg.sample_rate);
    int rc = cubeb_stream_init(ctx, &s->stm_, "Tambrel playback", nullptr, nullptr, nullptr, &params, latency,
                               &CubebStream::data_cb, &CubebStream::state_cb, s.get());
    if (rc != CUBEB_OK) {
      s->stm_ = nullptr;
      return make_error(cubeb_error_text(rc));
    }
    return s;
  }

  // Asks the thread for a stream of `cfg` built ahead (it starts the thread the first time).
  void build_ahead_for(const OutputConfig& cfg) {
    std::lock_guard lk(mu_);
    if (quit_) return;
    want_cfg_ = cfg;
    wanted_ = true;
    if (!ahead_thread_.joinable()) {
      try {
        ahead_thread_ = std::thread([this] { build_ahead_loop(); });
      } catch (const std::system_error&) {
        return;  // no stream built ahead: every start builds its own
      }
    }
    cv_.notify_all();
  }

  void build_ahead_loop() {
    pthread_setname_np(pthread_self(), "tb-player-ahead");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || wanted_ || early_ == Early::Wanted; });
      if (quit_) return;
      if (early_ == Early::Wanted) {
        // ahead_ stays in place while it starts: build_stream and cancel_start_ahead wait for Done.
        early_ = Early::Running;
        CubebStream* s = ahead_.get();
        lk.unlock();
        if (s) s->start_early(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
        lk.lock();
        early_ = Early::Done;
        cv_.notify_all();
        continue;
      }
      // A tenth of a second after the request: the start that asked has reached the server by then, and
      // a quick run of starts (a skip through the queue) asks again before this builds.
      wanted_ = false;
      if (cv_.wait_for(lk, std::chrono::milliseconds(100),
                       [&] { return quit_ || wanted_ || early_ == Early::Wanted; })) {
        if (quit_) return;
        continue;
      }
      if (ahead_ && same(ahead_cfg_, want_cfg_) && !ahead_->failed()) continue;
      const OutputConfig cfg = want_cfg_;
      std::unique_ptr<CubebStream> old = std::move(ahead_);
      lk.unlock();
      old.reset();
      auto built = make_stream(cfg, nullptr, nullptr);
      lk.lock();
      if (built && !quit_ && !ahead_) {
        ahead_ = std::move(built).value();
        ahead_cfg_ = cfg;
      } else if (built) {
        auto unused = std::move(built).value();
        lk.unlock();
        unused.reset();
        lk.lock();
      }
    }
  }

  std::mutex ctx_mu_;
  cubeb* ctx_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<CubebStream> ahead_;  // built, not started, for ahead_cfg_
  OutputConfig ahead_cfg_;
  OutputConfig want_cfg_;
  bool wanted_ = false;
  bool quit_ = false;
  // A start of ahead_ for a play on its way (start_ahead): asked, under way on the thread, finished.
  enum class Early { Idle, Wanted, Running, Done };
  Early early_ = Early::Idle;
  std::thread ahead_thread_;
};

}  // namespace

std::shared_ptr<OutputDevice> make_cubeb_device() {
  return std::make_shared<CubebDevice>();
}

}  // namespace tb::player
