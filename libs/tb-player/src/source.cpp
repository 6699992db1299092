/*
 * Opens an audio file through FFmpeg, picks its audio track, and turns decoded frames into 32-bit
 * float samples. open_audio_source() stacks a FILE, an AVIOContext reading through it and an
 * AVFormatContext on top, all owned by one OpenedSourceImpl, so an early return at any stage
 * releases what exists so far. Decoder::create() then builds a codec context from the chosen
 * stream's parameters. Frames from the decoder go through append_interleaved_f32() or
 * convert_to_planes_f32(), which share one conversion routine. The FFmpeg library has to be loaded
 * before any of its functions run, which load_decoding() sees to.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include "strf.hpp"

#include "ffmpeg.hpp"
#include "tb/base/utf8.hpp"

namespace tb::player {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

namespace {

constexpr int kReadBuffer = 64 * 1024;
// Probe scores at or below this come from guessing on text and other non-audio data.
constexpr int kMinProbeScore = 25;

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<FILE*>(opaque);
  size_t n = std::fread(buf, 1, static_cast<size_t>(size), f);
  // FFmpeg expects an error code at the end of the data, not 0. A short read is passed on as it
  // is; the end or the error then shows on the next call that reads nothing.
  if (n == 0) return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(n);
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<FILE*>(opaque);
  // AVSEEK_SIZE asks for the file's size and must leave the position alone.
  if (whence & AVSEEK_SIZE) {
    // Asked for several times while a file opens: a seek to the end and back would drop the read buffer
    // each time.
    struct stat sb {};
    if (fstat(fileno(f), &sb) != 0) return AVERROR(errno);
    return static_cast<int64_t>(sb.st_size);
  }
  // AVSEEK_FORCE is a flag of FFmpeg's own; fseeko understands the plain SEEK_ values, so it is
  // masked off.
  whence &= ~AVSEEK_FORCE;
  if (fseeko(f, offset, whence) != 0) return AVERROR(errno);
  return ftello(f);
}

// FLAC's demuxer leaves the rate and channel count to its parser, which runs only on packets; its
// STREAMINFO block (the decoder's extradata) states both.
void fill_from_flac_streaminfo(AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_id != AV_CODEC_ID_FLAC || !par->extradata) continue;
    const uint8_t* b = par->extradata;
    int size = par->extradata_size;
    // 42 bytes are the 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO;
    // skipping 8 leaves b at the block itself.
    if (size >= 42 && std::memcmp(b, "fLaC", 4) == 0) {  // the stream marker and block header before it
      b += 8;
      size -= 8;
    }
    if (size < 34) continue;
    // The rate is 20 bits wide, over bytes 10, 11 and the top half of 12. For 0A C4 42 that is
    // 40960 + 3136 + 4 = 44100; the next three bits hold the channel count less one, here 1, so 2
    // channels.
    const int rate = (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
    const int channels = ((b[12] >> 1) & 7) + 1;
    // Values the demuxer did set are kept; the block fills gaps.
    if (par->sample_rate <= 0 && rate > 0) par->sample_rate = rate;
    if (par->ch_layout.nb_channels <= 0) {
      // The count is known here but not which speaker each channel feeds.
      par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      par->ch_layout.nb_channels = channels;
    }
  }
}

// The codec, rate, channel count and length of the track, all stated by the container's header.
bool header_states_enough(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  return par && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
         par->sample_rate > 0 && par->ch_layout.nb_channels > 0 && st->duration != AV_NOPTS_VALUE &&
         st->time_base.num != 0 && st->time_base.den != 0;
}

}  // namespace

// Torn down from the top: the format context reads through avio, and avio's callbacks use the
// FILE. AVFMT_FLAG_CUSTOM_IO makes avformat_close_input() leave avio alone, so it is freed here.
OpenedSourceImpl::~OpenedSourceImpl() {
  if (fmt) avformat_close_input(&fmt);
  if (avio) {
    // The buffer is freed through the context because FFmpeg may have replaced the one first
    // handed over, and avio_context_free() does not free it.
    av_freep(&avio->buffer);
    avio_context_free(&avio);
  }
  if (file) std::fclose(file);
}

OpenedSource::OpenedSource(std::unique_ptr<OpenedSourceImpl> impl) : impl_(std::move(impl)) {}
OpenedSource::OpenedSource(OpenedSource&&) noexcept = default;
OpenedSource& OpenedSource::operator=(OpenedSource&&) noexcept = default;
// Defaulted here, where OpenedSourceImpl is a complete type and can be deleted.
OpenedSource::~OpenedSource() = default;

uint32_t OpenedSource::track_id() const noexcept {
  return static_cast<uint32_t>(impl_->stream_index);
}
std::optional<double> OpenedSource::duration() const noexcept {
  return impl_->duration;
}
uint32_t OpenedSource::sample_rate() const noexcept {
  int r = impl_->stream()->codecpar->sample_rate;
  // 0 stands for a rate that is not known.
  return r > 0 ? static_cast<uint32_t>(r) : 0;
}
uint16_t OpenedSource::channels() const noexcept {
  const AVChannelLayout& l = impl_->stream()->codecpar->ch_layout;
  // Without a stated channel count, stereo is assumed, so callers do not get 0.
  if (l.order == AV_CHANNEL_ORDER_UNSPEC && l.nb_channels <= 0) return 2;
  return l.nb_channels > 0 ? static_cast<uint16_t>(l.nb_channels) : 2;
}

std::string format_hint(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name == "..") return "";
  auto dot = name.rfind('.');
  // "song.flac" gives "flac"; "song", "song." and ".flac" give no hint.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot + 1);
  if (!tb::utf8::valid(ext)) return "";
  return ext;
}

namespace {
Status load_decoding() {
  TB_TRY(ffmpeg_load());
  // The library's own warnings (low probe scores, estimated durations) are answered by our errors.
  static const bool quiet = [] {
    // Set after the load has succeeded, since the call goes into the library; the static
    // initialiser runs it once, even with several threads opening files.
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  return {};
}
}  // namespace

// Lets the load happen ahead of the first open. The result is dropped because open_audio_source()
// calls load_decoding() itself and reports its error.
void prepare_decoding() {
  (void)load_decoding();
}

Result<OpenedSource> open_audio_source(const std::string& path) {
  if (Status s = load_decoding(); !s) return std::move(s).error().context(strf("failed to open '{}'", path));
  auto src = std::make_unique<OpenedSourceImpl>();
  src->path = path;
  src->file = std::fopen(path.c_str(), "rb");
  if (!src->file) {
    return make_error(std::strerror(errno)).context(strf("failed to open '{}'", path));
  }
  auto* buf = static_cast<uint8_t*>(av_malloc(kReadBuffer));
  // Once this succeeds the buffer belongs to the context; until then it has to be freed by hand.
  // It comes from av_malloc() because FFmpeg may free or replace it.
  src->avio = avio_alloc_context(buf, kReadBuffer, 0, src->file, read_packet, nullptr, seek_file);
  if (!src->avio) {
    av_free(buf);
    return make_error(strf("failed to probe '{}': {}", path, av_error_text(AVERROR(ENOMEM))));
  }

  // The hint goes to the prober as a file name of the form "x.<ext>"; without one the data alone decides.
  std::string hint = format_hint(path);
  std::string probe_name = hint.empty() ? std::string() : "x." + hint;
  const AVInputFormat* ifmt = nullptr;
  // On success the bytes read for probing are put back in front of the stream, so
  // avformat_open_input() below still starts at the beginning of the file.
  int score = av_probe_input_buffer2(src->avio, &ifmt, probe_name.empty() ? nullptr : probe_name.c_str(),
                                     nullptr, 0, 0);
  if (score < 0) return make_error(strf("failed to probe '{}': {}", path, av_error_text(score)));
  // A score of 25 is refused, 26 is accepted.
  if (score <= kMinProbeScore) {
    return make_error(strf("failed to probe '{}': {}", path, av_error_text(AVERROR_INVALIDDATA)));
  }

  src->fmt = avformat_alloc_context();
  src->fmt->pb = src->avio;
  // Marks pb as the caller's, so closing the format context does not close it.
  src->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  int rc = avformat_open_input(&src->fmt, nullptr, ifmt, nullptr);
  if (rc < 0) {
    src->fmt = nullptr;  // freed by avformat_open_input on failure
    return make_error(strf("failed to probe '{}': {}", path, av_error_text(rc)));
  }
  // Most headers state all the player needs: reading on for the rest would decode packets (a cover, the
  // first frames, for PCM up to the whole probe size) before the first sound.
  fill_from_flac_streaminfo(src->fmt);
  int idx = av_find_best_stream(src->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0 || !header_states_enough(src->fmt->streams[idx])) {
    rc = avformat_find_stream_info(src->fmt, nullptr);
    if (rc < 0) return make_error(strf("failed to probe '{}': {}", path, av_error_text(rc)));
    // Chosen again, as reading packets can reveal streams or parameters the header left out.
    idx = av_find_best_stream(src->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  }
  if (idx < 0) return make_error(strf("no audio track found in '{}'", path));
  src->stream_index = idx;
  AVStream* st = src->fmt->streams[idx];
  if (!st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    return make_error(strf("audio track in '{}' has no codec parameters", path));
  }

  // A length estimated from the bitrate (ADTS, some MP3) is a guess, not a statement of the file.
  if (src->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    AVRational tb = st->time_base;
    int64_t len = st->duration;
    // The stream counts in its own time base, the container in units of 1/AV_TIME_BASE second, so
    // the length and its unit are swapped together.
    if (len == AV_NOPTS_VALUE && src->fmt->duration != AV_NOPTS_VALUE) {
      len = src->fmt->duration;
      tb = AVRational{1, AV_TIME_BASE};
    }
    if (len != AV_NOPTS_VALUE && len >= 0 && tb.num != 0 && tb.den != 0) {
      // Whole seconds plus nanoseconds, exactly, then to double.
      __int128 num = static_cast<__int128>(len) * tb.num;
      // 66150 units of 1/44100 s give 1 whole second and 22050 left over, which is 500000000 ns,
      // so 1.5. The 128-bit product cannot overflow where a 64-bit one could.
      __int128 whole = num / tb.den;
      __int128 rem = num % tb.den;
      // A length past the int64 range leaves the duration unset.
      if (whole <= std::numeric_limits<int64_t>::max()) {
        int64_t nanos = static_cast<int64_t>(rem * 1'000'000'000 / tb.den);
        src->duration = static_cast<double>(static_cast<int64_t>(whole)) + static_cast<double>(nanos) * 1e-9;
      }
    }
  }
  return OpenedSource(std::move(src));
}

// Tells whether the path still leads to the file held open, by comparing device, inode, size and
// modification time. Both sides are read now, so a file replaced under the same name is noticed,
// while an edit in place shows on both sides and still matches. A failing stat, as for a deleted
// path, counts as no.
bool still_names(const OpenedSource& src, const std::string& path) {
  struct stat opened {
  }, now{};
  if (!src.impl().file || fstat(fileno(src.impl().file), &opened) != 0 || stat(path.c_str(), &now) != 0)
    return false;
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino && opened.st_size == now.st_size &&
         opened.st_mtim.tv_sec == now.st_mtim.tv_sec && opened.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

LoadedTrack make_loaded_track(const std::string& path, const OpenedSource& src) {
  return LoadedTrack{path, src.duration(), src.sample_rate(), src.channels()};
}

Result<Decoder> Decoder::create(OpenedSourceImpl& src) {
  AVStream* st = src.stream();
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    return make_error(
        strf("no decoder available for '{}': {}", src.path, av_error_text(AVERROR_DECODER_NOT_FOUND)));
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // A failed allocation becomes an error code and takes the same exit as the other failures;
  // avcodec_free_context() accepts a null context.
  int rc = ctx ? avcodec_parameters_to_context(ctx, st->codecpar) : AVERROR(ENOMEM);
  if (rc >= 0) {
    // Tells the decoder the unit of the packets' timestamps; like the thread count, it has to be
    // set before avcodec_open2().
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = 1;
    rc = avcodec_open2(ctx, codec, nullptr);
  }
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return make_error(strf("no decoder available for '{}': {}", src.path, av_error_text(rc)));
  }
  return Decoder(ctx, av_frame_alloc());
}

Decoder::~Decoder() {
  if (frame_) av_frame_free(&frame_);
  if (ctx_) avcodec_free_context(&ctx_);
}

namespace {

// One sample kind converted with `load` into interleaved samples at `dst`, or, with `planes`, into one
// plane per channel. Packed frames are read in one pass over the samples, planar ones a plane at a time.
template <typename T, typename Load>
void convert_frame(const AVFrame* f, bool planar, size_t ch, size_t n, float* dst, float* const* planes,
                   Load load) {
  if (!planar) {
    // A packed frame keeps all channels interleaved in the first plane.
    const T* src = reinterpret_cast<const T*>(f->extended_data[0]);
    if (!planes) {
      for (size_t k = 0; k < n * ch; ++k) dst[k] = load(src[k]);
    } else if (ch == 2) {
      float* l = planes[0];
      float* r = planes[1];
      for (size_t i = 0; i < n; ++i) {
        l[i] = load(src[2 * i]);
        r[i] = load(src[2 * i + 1]);
      }
    } else {
      for (size_t c = 0; c < ch; ++c) {
        float* p = planes[c];
        for (size_t i = 0; i < n; ++i) p[i] = load(src[i * ch + c]);
      }
    }
    return;
  }
  for (size_t c = 0; c < ch; ++c) {
    // extended_data reaches every channel, while the frame's data array stops at eight pointers.
    const T* src = reinterpret_cast<const T*>(f->extended_data[c]);
    if (planes) {
      float* p = planes[c];
      for (size_t i = 0; i < n; ++i) p[i] = load(src[i]);
    } else {
      for (size_t i = 0; i < n; ++i) dst[i * ch + c] = load(src[i]);
    }
  }
}

// Switches on the packed variant of the format, so one case serves both layouts and planar alone
// decides how the samples are read. Integer samples are divided by half their range, which maps
// the lowest value to exactly -1 and the highest to just under 1.
bool convert_any(const AVFrame* f, size_t ch, size_t n, float* dst, float* const* planes) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned samples rest at 128: 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
      convert_frame<uint8_t>(f, planar, ch, n, dst, planes,
                             [](uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; });
      return true;
    case AV_SAMPLE_FMT_S16:
      convert_frame<int16_t>(f, planar, ch, n, dst, planes,
                             [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
      return true;
    case AV_SAMPLE_FMT_S32:
      convert_frame<int32_t>(f, planar, ch, n, dst, planes, [](int32_t v) {
        // A double holds every 32-bit integer exactly, so rounding happens once, in the cast to
        // float.
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      convert_frame<int64_t>(f, planar, ch, n, dst, planes, [](int64_t v) {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      // Float samples pass through unclamped and may lie beyond -1 and 1.
      convert_frame<float>(f, planar, ch, n, dst, planes, [](float v) { return v; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert_frame<double>(f, planar, ch, n, dst, planes, [](double v) { return static_cast<float>(v); });
      return true;
    default:
      // Nothing has been written at this point, so the caller can drop the frame.
      return false;
  }
}

}  // namespace

bool append_interleaved_f32(const AVFrame* f, Samples& out) {
  const int ch = f->ch_layout.nb_channels;
  const int n = f->nb_samples;
  // An empty frame is a success that adds nothing; false is kept for sample formats that cannot be
  // converted.
  if (ch <= 0 || n <= 0) return true;
  const size_t base = out.size(), chs = static_cast<size_t>(ch), ns = static_cast<size_t>(n);
  out.resize(base + chs * ns);
  if (convert_any(f, chs, ns, out.data() + base, nullptr)) return true;
  // The resize left the new samples unset, so they are cut off again and out ends as it began.
  out.resize(base);
  return false;
}

// The caller provides one plane per channel of the frame, each with room for nb_samples floats, as
// Resampler::input_planes() hands out; the sizes are not checked here.
bool convert_to_planes_f32(const AVFrame* f, float* const* planes) {
  const int ch = f->ch_layout.nb_channels;
  const int n = f->nb_samples;
  if (ch <= 0 || n <= 0) return true;
  return convert_any(f, static_cast<size_t>(ch), static_cast<size_t>(n), nullptr, planes);
}

}  // namespace tb::player
