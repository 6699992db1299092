/*
 * Stands in for an output device whose time moves by hand: no sound is played, and frames are
 * consumed when advance() is called. build_stream() hands out a ManualStream, whose start() makes
 * it the device's active stream; advance() then pulls samples from that stream's render callback
 * and keeps them until take_captured(). Device and streams share the lock mu_, and streams write
 * straight into the device's fields, so the device must outlive them.
 */
#include <algorithm>

#include "tb/player/output.hpp"

namespace tb::player {

class ManualStream : public OutputStream {
 public:
  ManualStream(ManualOutput& dev, OutputConfig cfg, RenderFn fn, void* user)
      : dev_(dev), cfg_(cfg), fn_(fn), user_(user) {}
  ManualOutput& dev_;
  ~ManualStream() override {
    std::lock_guard lk(dev_.mu_);
    // Another stream may have started since and become the active one; it must stay so when this
    // one goes.
    if (dev_.active_ == this) dev_.active_ = nullptr;
    --dev_.alive_;
  }
  Status start() override {
    std::lock_guard lk(dev_.mu_);
    if (dev_.fail_start_) {
      // Taking the text disarms the failure, so it hits one start(); running_ and active_ stay as
      // they were.
      std::string t = std::move(*dev_.fail_start_);
      dev_.fail_start_.reset();
      return make_error(std::move(t));
    }
    running_ = true;
    dev_.active_ = this;
    return {};
  }
  Status pause() override {
    std::lock_guard lk(dev_.mu_);
    // active_ still points here after a pause, which is why advance() tests running_ as well.
    running_ = false;
    return {};
  }
  std::optional<uint64_t> played_frames() override {
    std::lock_guard lk(dev_.mu_);
    // Clamped because the counts are unsigned: with a latency of 1200, 1000 rendered frames give 0
    // and 1500 give 300.
    return rendered_ > dev_.latency_ ? rendered_ - dev_.latency_ : 0;
  }

  OutputConfig cfg_;
  RenderFn fn_;
  void* user_;
  bool running_ = false;
  uint64_t rendered_ = 0;
};

Result<OutputConfig> ManualOutput::default_config() {
  std::lock_guard lk(mu_);
  return cfg_;
}

Result<std::unique_ptr<OutputStream>> ManualOutput::build_stream(const OutputConfig& cfg, RenderFn fn,
                                                                 void* user) {
  std::lock_guard lk(mu_);
  if (fail_build_) {
    std::string t = std::move(*fail_build_);
    fail_build_.reset();
    return make_error(std::move(t));
  }
  ++built_;
  ++alive_;
  return std::unique_ptr<OutputStream>(new ManualStream(*this, cfg, fn, user));
}

size_t ManualOutput::advance(size_t frames, size_t period) {
  // The device lock is held while rendering, as a device thread would keep the stream alive.
  std::lock_guard lk(mu_);
  if (!active_ || !active_->running_) return 0;
  ManualStream& s = *active_;
  std::vector<float> buf(period * s.cfg_.channels);
  size_t done = 0;
  while (done < frames) {
    // The last chunk may be short: 1000 frames with a period of 480 run as 480, 480 and 40.
    size_t n = std::min(period, frames - done);
    s.fn_(s.user_, buf.data(), n);
    captured_.insert(captured_.end(), buf.begin(),
                     buf.begin() + static_cast<std::ptrdiff_t>(n * s.cfg_.channels));
    s.rendered_ += n;
    done += n;
  }
  return done;
}

void ManualOutput::set_latency(uint64_t frames) {
  std::lock_guard lk(mu_);
  latency_ = frames;
}
void ManualOutput::fail_next_build(std::string text) {
  std::lock_guard lk(mu_);
  fail_build_ = std::move(text);
}
void ManualOutput::fail_next_start(std::string text) {
  std::lock_guard lk(mu_);
  fail_start_ = std::move(text);
}
void ManualOutput::set_config(OutputConfig cfg) {
  // Changes what default_config() answers from here on; streams already built keep their own copy.
  std::lock_guard lk(mu_);
  cfg_ = cfg;
}
bool ManualOutput::running() const {
  std::lock_guard lk(mu_);
  return active_ && active_->running_;
}
std::vector<float> ManualOutput::take_captured() {
  std::lock_guard lk(mu_);
  return std::exchange(captured_, {});
}
size_t ManualOutput::streams_built() const {
  std::lock_guard lk(mu_);
  return built_;
}

size_t ManualOutput::streams_alive() const {
  std::lock_guard lk(mu_);
  return alive_;
}

}  // namespace tb::player
