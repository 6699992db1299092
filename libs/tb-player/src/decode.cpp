#include "decode.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include "strf.hpp"

#include "ffmpeg.hpp"
#include "resampler.hpp"
#include "tb/base/log.hpp"

namespace tb::player {

namespace {
constexpr std::string_view kLogTarget = "tb_player::engine";
}

bool CommandChannel::send(EngineCommand cmd) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return q_.size() < kBound || receiver_closed_; });
  if (receiver_closed_) return false;
  q_.push_back(std::move(cmd));
  cv_.notify_all();
  if (wake_) wake_->wake();
  return true;
}

CommandChannel::Recv CommandChannel::try_recv(EngineCommand& out) {
  std::lock_guard lk(mu_);
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return Recv::Got;
  }
  return sender_closed_ ? Recv::Closed : Recv::Empty;
}

void CommandChannel::close_sender() {
  {
    std::lock_guard lk(mu_);
    sender_closed_ = true;
    cv_.notify_all();
  }
  if (wake_) wake_->wake();
}

void CommandChannel::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_closed_ = true;
  q_.clear();  // pending seek replies are released, so their waiters see a closed channel
  cv_.notify_all();
}

std::vector<float> remap_channels(std::span<const float> in, uint16_t s, uint16_t d) {
  std::vector<float> out;
  if (s == 0 || d == 0) return out;
  size_t frames = in.size() / s;
  out.resize(frames * d);
  for (size_t f = 0; f < frames; ++f) {
    const float* src = in.data() + f * s;
    float* dst = out.data() + f * d;
    for (uint16_t i = 0; i < d; ++i) {
      if (d == 1 && s != 1)
        dst[i] = (src[0] + src[1]) * 0.5f;
      else if (s == 1)
        dst[i] = src[0];
      else
        dst[i] = src[std::min<uint16_t>(i, s - 1)];
    }
  }
  return out;
}

void apply_gain(std::span<float> samples, float gain) noexcept {
  const float g = applied_gain(gain);
  if (g == 1.0f) return;
  for (float& x : samples) x *= g;
}

std::optional<std::pair<int64_t, uint32_t>> split_seek_time(double t) noexcept {
  t = std::max(t, 0.0);
  double whole = std::floor(t);
  double nanos = std::round((t - whole) * 1e9);
  nanos = std::clamp(nanos, 0.0, 4294967295.0);
  if (nanos > 999'999'999.0) return std::nullopt;
  return std::pair{static_cast<int64_t>(whole), static_cast<uint32_t>(nanos)};
}

namespace {

// Packets in, decoded frames out, with the error classes the thread acts on.
class Pipeline {
 public:
  Pipeline(OpenedSourceImpl& src, Decoder& dec) : src_(src), dec_(dec), pkt_(av_packet_alloc()) {}
  ~Pipeline() { av_packet_free(&pkt_); }

  // True with a frame in dec_.frame(); false at the end of decoding (natural or by a lasting error).
  bool next_frame() {
    AVCodecContext* ctx = dec_.ctx();
    for (;;) {
      int rc = avcodec_receive_frame(ctx, dec_.frame());
      if (rc >= 0) return true;
      if (rc == AVERROR_EOF) return false;
      if (rc == AVERROR_INVALIDDATA) continue;  // damaged data: drop it
      if (rc != AVERROR(EAGAIN)) return fail_decode(rc);
      if (draining_) return false;
      rc = av_read_frame(src_.fmt, pkt_);
      if (rc == AVERROR_EOF) {
        // Drain: the decoder still holds delayed frames.
        draining_ = true;
        avcodec_send_packet(ctx, nullptr);
        continue;
      }
      if (rc == AVERROR(EIO)) return false;
      if (rc < 0) {
        tb::log::warn(kLogTarget, strf("demux error: {}", av_error_text(rc)));
        return false;
      }
      if (pkt_->stream_index != src_.stream_index) {
        av_packet_unref(pkt_);
        continue;
      }
      rc = avcodec_send_packet(ctx, pkt_);
      av_packet_unref(pkt_);
      if (rc >= 0 || rc == AVERROR_INVALIDDATA || rc == AVERROR(EAGAIN)) continue;
      return fail_decode(rc);
    }
  }

  void reset() {
    dec_.reset();
    draining_ = false;
  }

  // Start of the current frame in seconds, or the running estimate when it carries no timestamp.
  double frame_start(double fallback) const {
    const AVFrame* f = dec_.frame();
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    AVRational tb = src_.stream()->time_base;
    if (ts == AV_NOPTS_VALUE || tb.num == 0) return fallback;
    int64_t origin = src_.stream()->start_time != AV_NOPTS_VALUE ? src_.stream()->start_time : 0;
    return static_cast<double>(ts - origin) * tb.num / tb.den;
  }

 private:
  bool fail_decode(int rc) {
    if (rc == AVERROR(EIO))
      tb::log::debug(kLogTarget, strf("decode io error: {}", av_error_text(rc)));
    else
      tb::log::warn(kLogTarget, strf("unrecoverable decode error: {}", av_error_text(rc)));
    return false;
  }

  OpenedSourceImpl& src_;
  Decoder& dec_;
  AVPacket* pkt_;
  bool draining_ = false;
};

class DecodeThread {
 public:
  explicit DecodeThread(DecodeContext ctx)
      : c_(std::move(ctx)), src_(c_.source->impl()), pipe_(src_, *c_.decoder) {}

  void run() {
    for (;;) {
      if (!take_commands()) return;
      if (chunk_.empty() || pushed_ == chunk_.size()) {
        if (ended_) {
          finish();
          if (!wait_for_command()) return;
          continue;  // a seek decodes again; anything else leaves the end as it was
        }
        if (!produce_chunk()) continue;  // ended: the tail (if any) is in chunk_ now
      }
      switch (push_chunk()) {
        case PushEnd::Done:
          break;
        case PushEnd::Quit:
          return;
        case PushEnd::Seeked:
          break;
      }
    }
  }

 private:
  enum class PushEnd { Done, Seeked, Quit };

  // Step 1: every queued command. False when the thread must end.
  bool take_commands() {
    for (;;) {
      EngineCommand cmd;
      auto r = c_.commands->try_recv(cmd);
      if (r == CommandChannel::Recv::Empty) return true;
      if (r == CommandChannel::Recv::Closed) return false;
      if (!apply(cmd)) return false;
    }
  }

  // False for Stop.
  bool apply(EngineCommand& cmd) {
    switch (cmd.kind) {
      case EngineCommand::Kind::Seek: {
        auto res = seek(cmd.secs);
        try {
          cmd.reply->set_value(std::move(res));
        } catch (const std::future_error&) {
        }
        return true;
      }
      case EngineCommand::Kind::Stop:
        return false;
      case EngineCommand::Kind::SetGain:
        c_.gain = cmd.gain;
        return true;
      case EngineCommand::Kind::SetEq:
        c_.eq = equalizer_for(cmd.eq, c_.out_rate, c_.out_channels);
        return true;
    }
    return true;
  }

  // Converts the current frame to output samples (remap, resample, gain, equaliser) into `out`.
  void process_frame(const float* raw, size_t samples, uint16_t src_ch, uint32_t src_rate, Samples& out) {
    std::span<const float> in(raw, samples);
    std::vector<float> remapped;
    if (src_ch != c_.out_channels && !in.empty()) {
      remapped = remap_channels(in, src_ch, c_.out_channels);
      in = remapped;
    }
    if (src_rate != c_.out_rate && src_rate != 0) {
      resampler_.process(in.data(), in.size() / c_.out_channels, src_rate, c_.out_rate, c_.out_channels, out);
    } else {
      if (resampler_.active()) resampler_.flush(out);  // the rate went back to the device's own
      out.insert(out.end(), in.begin(), in.end());
    }
  }

  // The gain and the equaliser over out[from..]; `scaled`: the resampler already applied the gain.
  void finish_samples(Samples& out, size_t from, bool scaled = false) {
    std::span<float> s(out.data() + from, out.size() - from);
    if (!scaled) apply_gain(s, c_.gain);
    if (c_.eq) apply_equalizer(*c_.eq, s, c_.out_channels);
  }

  // Decodes the next frame into chunk_. False at the end of decoding (chunk_ then holds the tail).
  bool produce_chunk() {
    chunk_.clear();
    pushed_ = 0;
    if (!pending_.empty()) {
      // Samples kept from the frame a seek landed in.
      process_frame(pending_.data(), pending_.size(), pending_ch_, pending_rate_, chunk_);
      pending_.clear();
      finish_samples(chunk_, 0);
      return true;
    }
    if (!pipe_.next_frame()) {
      ended_ = true;
      resampler_.flush(chunk_);
      finish_samples(chunk_, 0);
      return false;
    }
    AVFrame* f = c_.decoder->frame();
    const auto src_ch = static_cast<uint16_t>(f->ch_layout.nb_channels);
    const auto src_rate = static_cast<uint32_t>(f->sample_rate);
    if (src_ch == c_.out_channels && src_rate != c_.out_rate && src_rate != 0) {
      // Resampled without a remap: the decoded samples go straight into the resampler's planes, and the
      // gain rides on its output copy.
      const size_t frames = f->nb_samples > 0 ? static_cast<size_t>(f->nb_samples) : 0;
      float* const* planes = resampler_.input_planes(frames, src_ch);
      const bool known = convert_to_planes_f32(f, planes);
      resampler_.process_planes(known ? frames : 0, src_rate, c_.out_rate, src_ch, c_.gain, chunk_);
      finish_samples(chunk_, 0, true);
      return true;
    }
    raw_.clear();
    append_interleaved_f32(f, raw_);
    process_frame(raw_.data(), raw_.size(), src_ch, src_rate, chunk_);
    finish_samples(chunk_, 0);
    return true;
  }

  // Step 9: pushes the rest of chunk_, taking one command between attempts.
  PushEnd push_chunk() {
    SampleRing& ring = *c_.ring;
    while (pushed_ < chunk_.size()) {
      // Read before the checks: a command, a stop or freed space after this point ends the wait below.
      const uint32_t seen = ring.wake_seq();
      EngineCommand cmd;
      auto r = c_.commands->try_recv(cmd);
      if (r == CommandChannel::Recv::Closed) return PushEnd::Quit;
      if (r == CommandChannel::Recv::Got) {
        bool seek = cmd.kind == EngineCommand::Kind::Seek;
        if (!apply(cmd)) return PushEnd::Quit;
        if (seek) {
          // No sample from before the seek may reach the ring after it.
          chunk_.clear();
          pushed_ = 0;
          return PushEnd::Seeked;
        }
      }
      if (ring.stopped.load(std::memory_order_acquire)) return PushEnd::Quit;
      size_t n = ring.push(std::span<const float>(chunk_).subspan(pushed_));
      pushed_ += n;
      if (n > 0) ring.fill_changed();
      // Full: until the device has taken half the ring, or a command comes.
      if (n == 0) ring.wait_for_room(seen);
    }
    return PushEnd::Done;
  }

  void finish() {
    c_.ring->decode_done.store(true, std::memory_order_release);
    c_.ring->fill_changed();
  }

  // At the end of decoding the thread stays for what may still come (a seek back, a new gain or
  // equaliser) until one command has been applied. False when the thread must end (Stop, closed channel).
  bool wait_for_command() {
    SampleRing& ring = *c_.ring;
    for (;;) {
      const uint32_t seen = ring.wake_seq();
      EngineCommand cmd;
      auto r = c_.commands->try_recv(cmd);
      if (r == CommandChannel::Recv::Closed) return false;
      if (r == CommandChannel::Recv::Got) return apply(cmd);
      if (ring.stopped.load(std::memory_order_acquire)) return false;
      ring.wait_for_wake(seen);
    }
  }

  Result<SeekLanding> seek(double t) {
    t = std::max(t, 0.0);
    auto split = split_seek_time(t);
    if (!split) return make_error("seek time out of range");
    AVStream* st = src_.stream();
    int64_t target_us = split->first * 1'000'000 + split->second / 1000;
    int64_t ts = av_rescale_q(target_us, AVRational{1, 1'000'000}, st->time_base);
    if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
    int rc = av_seek_frame(src_.fmt, src_.stream_index, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) return make_error(strf("seek failed: {}", av_error_text(rc)));
    pipe_.reset();
    resampler_.reset();
    chunk_.clear();
    pushed_ = 0;
    pending_.clear();
    ended_ = false;
    c_.ring->decode_done.store(false, std::memory_order_release);
    uint64_t index = c_.ring->discard_all();

    // The demuxer lands on a packet boundary at or before the target: decode and drop up to it.
    double reached = t;
    double next = 0.0;
    bool first = true;
    for (;;) {
      if (!pipe_.next_frame()) {
        ended_ = true;
        break;
      }
      AVFrame* f = c_.decoder->frame();
      int rate = f->sample_rate > 0 ? f->sample_rate : 1;
      double start = pipe_.frame_start(first ? t : next);
      first = false;
      double end = start + static_cast<double>(f->nb_samples) / rate;
      next = end;
      if (end <= t) continue;
      int ch = f->ch_layout.nb_channels;
      raw_.clear();
      append_interleaved_f32(f, raw_);
      size_t drop = 0;
      if (start < t) {
        drop = static_cast<size_t>(std::llround((t - start) * rate));
        drop = std::min(drop, static_cast<size_t>(f->nb_samples));
        reached = start + static_cast<double>(drop) / rate;
      } else {
        reached = start;
      }
      pending_.assign(raw_.begin() + static_cast<std::ptrdiff_t>(drop * ch), raw_.end());
      pending_ch_ = static_cast<uint16_t>(ch);
      pending_rate_ = static_cast<uint32_t>(f->sample_rate);
      break;
    }
    return SeekLanding{reached, index};
  }

  DecodeContext c_;
  OpenedSourceImpl& src_;
  Pipeline pipe_;
  Resampler resampler_;
  Samples raw_, chunk_, pending_;
  uint16_t pending_ch_ = 0;
  uint32_t pending_rate_ = 0;
  size_t pushed_ = 0;
  bool ended_ = false;
};

}  // namespace

void decode_loop(DecodeContext ctx) {
  // The kernel allows 15 characters for a thread name.
  pthread_setname_np(pthread_self(), "tb-player-decod");
  auto commands = ctx.commands;
  {
    DecodeThread t(std::move(ctx));
    t.run();
  }
  commands->close_receiver();
}

}  // namespace tb::player
