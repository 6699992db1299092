// FFmpeg is opened the first time a file is, not linked: its libraries and theirs (some eighty shared
// objects) would otherwise be loaded, relocated and initialised at every start, before the first answer.
// Each function below keeps FFmpeg's own signature (the compiler holds it to the headers) and calls the
// library's, looked up once.
#include <string>

#include "ffmpeg.hpp"
#include "tb/base/dynlib.hpp"

namespace tb::player {

namespace {

// Every FFmpeg function the player calls, with the library that has it.
#define TB_FFMPEG_FUNCTIONS(X)            \
  X(util, av_frame_alloc)                 \
  X(util, av_frame_free)                  \
  X(util, av_free)                        \
  X(util, av_freep)                       \
  X(util, av_get_packed_sample_fmt)       \
  X(util, av_log_set_level)               \
  X(util, av_malloc)                      \
  X(util, av_rescale_q)                   \
  X(util, av_sample_fmt_is_planar)        \
  X(util, av_strerror)                    \
  X(codec, av_packet_alloc)               \
  X(codec, av_packet_free)                \
  X(codec, av_packet_unref)               \
  X(codec, avcodec_alloc_context3)        \
  X(codec, avcodec_find_decoder)          \
  X(codec, avcodec_flush_buffers)         \
  X(codec, avcodec_free_context)          \
  X(codec, avcodec_open2)                 \
  X(codec, avcodec_parameters_to_context) \
  X(codec, avcodec_receive_frame)         \
  X(codec, avcodec_send_packet)           \
  X(format, av_find_best_stream)          \
  X(format, av_probe_input_buffer2)       \
  X(format, av_read_frame)                \
  X(format, av_seek_frame)                \
  X(format, avformat_alloc_context)       \
  X(format, avformat_close_input)         \
  X(format, avformat_find_stream_info)    \
  X(format, avformat_open_input)          \
  X(format, avio_alloc_context)           \
  X(format, avio_context_free)

// One pointer for each entry in the function list, null until api_state() looks it up. A new
// FFmpeg call needs a row in the list, which adds its field and its lookup, and a forwarding
// definition at the end of the file.
struct Api : tb::dynlib::Loaded {
// The `::` names the header's global function, not the field of the same name being declared.
// decltype only reads the type and makes no reference to the symbol, so nothing here needs FFmpeg
// at link time.
#define TB_FFMPEG_FIELD(lib, fn) decltype(&::fn) fn = nullptr;
  TB_FFMPEG_FUNCTIONS(TB_FFMPEG_FIELD)
#undef TB_FFMPEG_FIELD
};

// The sonames of the major versions the headers describe.
std::string soname(const char* lib, int major) {
  // With a major of 7, "avutil" gives "libavutil.so.7". The major has to be the headers' own,
  // because the player reads FFmpeg's structs directly and their layout may change between majors.
  return std::string("lib") + lib + ".so." + std::to_string(major);
}

// The function-local static runs the loading once, and threads that arrive meanwhile wait for it.
// A failure is kept as well: later calls see the same error and do not try again.
const Api& api_state() {
  static const Api api = [] {
    Api a;
    // Never closed: the decoders stay in use until the process ends.
    struct Lib {
      std::string name;
      void* handle = nullptr;
    };
    // The names `format`, `codec` and `util` must match the first column of the function list,
    // since the lookup macro pastes that column in as a variable name.
    Lib format{soname("avformat", LIBAVFORMAT_VERSION_MAJOR)};
    Lib codec{soname("avcodec", LIBAVCODEC_VERSION_MAJOR)};
    Lib util{soname("avutil", LIBAVUTIL_VERSION_MAJOR)};
    // All three libraries must open before the first lookup. The first one that fails ends the
    // loading with its error text, and every function pointer is still null.
    for (Lib* l : {&format, &codec, &util}) {
      auto h = tb::dynlib::open(l->name);
      if (!h) {
        a.error = h.error().message();
        return a;
      }
      l->handle = *h;
    }
// X(util, av_free) becomes a.find(util.handle, util.name, "av_free", a.av_free), so the symbol
// looked up and the field filled cannot drift apart.
#define TB_FFMPEG_LOOKUP(lib, fn) a.find(lib.handle, lib.name, #fn, a.fn);
    TB_FFMPEG_FUNCTIONS(TB_FFMPEG_LOOKUP)
#undef TB_FFMPEG_LOOKUP
    return a;
  }();
  return api;
}

// Only reached after ffmpeg_load() succeeded (every caller holds an opened source).
const Api& api() {
  // Every forwarding function passes through here. Once loading is done, api_state() only hands
  // back the finished table.
  const Api& a = api_state();
  a.require("FFmpeg");
  return a;
}

}  // namespace

Status ffmpeg_load() {
  // Reads api_state() rather than api(), so that a failed load comes back as a Status the caller
  // can report.
  const Api& a = api_state();
  if (!a.ok()) return make_error(a.error);
  return {};
}

}  // namespace tb::player

using tb::player::api;

extern "C" {

// These definitions satisfy the program's ordinary FFmpeg calls at link time. The `api().` in each
// body matters: it calls the looked-up pointer, while the bare name would call the wrapper itself
// without end.
AVFrame* av_frame_alloc(void) {
  return api().av_frame_alloc();
}
void av_frame_free(AVFrame** frame) {
  api().av_frame_free(frame);
}
void av_free(void* ptr) {
  api().av_free(ptr);
}
void av_freep(void* ptr) {
  api().av_freep(ptr);
}
enum AVSampleFormat av_get_packed_sample_fmt(enum AVSampleFormat sample_fmt) {
  return api().av_get_packed_sample_fmt(sample_fmt);
}
// The level is set inside the loaded library, so this call too has to come after ffmpeg_load().
void av_log_set_level(int level) {
  api().av_log_set_level(level);
}
void* av_malloc(size_t size) {
  return api().av_malloc(size);
}
int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) {
  return api().av_rescale_q(a, bq, cq);
}
int av_sample_fmt_is_planar(enum AVSampleFormat sample_fmt) {
  return api().av_sample_fmt_is_planar(sample_fmt);
}
// The text comes from the library itself, so a failed load cannot be described this way;
// ffmpeg_load() carries its own message.
int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  return api().av_strerror(errnum, errbuf, errbuf_size);
}
AVPacket* av_packet_alloc(void) {
  return api().av_packet_alloc();
}
void av_packet_free(AVPacket** pkt) {
  api().av_packet_free(pkt);
}
void av_packet_unref(AVPacket* pkt) {
  api().av_packet_unref(pkt);
}
AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  return api().avcodec_alloc_context3(codec);
}
// The decoder description lives in the codec library's own memory and stays valid because that
// library is never closed.
const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  return api().avcodec_find_decoder(id);
}
void avcodec_flush_buffers(AVCodecContext* avctx) {
  api().avcodec_flush_buffers(avctx);
}
void avcodec_free_context(AVCodecContext** avctx) {
  api().avcodec_free_context(avctx);
}
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
  return api().avcodec_open2(avctx, codec, options);
}
int avcodec_parameters_to_context(AVCodecContext* codec, const AVCodecParameters* par) {
  return api().avcodec_parameters_to_context(codec, par);
}
// Status codes pass through unchanged, including AVERROR(EAGAIN), which asks for another packet
// and is not a failure.
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  return api().avcodec_receive_frame(avctx, frame);
}
int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  return api().avcodec_send_packet(avctx, avpkt);
}
int av_find_best_stream(AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
                        const AVCodec** decoder_ret, int flags) {
  return api().av_find_best_stream(ic, type, wanted_stream_nb, related_stream, decoder_ret, flags);
}
int av_probe_input_buffer2(AVIOContext* pb, const AVInputFormat** fmt, const char* url, void* logctx,
                           unsigned int offset, unsigned int max_probe_size) {
  return api().av_probe_input_buffer2(pb, fmt, url, logctx, offset, max_probe_size);
}
int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
  return api().av_read_frame(s, pkt);
}
int av_seek_frame(AVFormatContext* s, int stream_index, int64_t timestamp, int flags) {
  return api().av_seek_frame(s, stream_index, timestamp, flags);
}
AVFormatContext* avformat_alloc_context(void) {
  return api().avformat_alloc_context();
}
void avformat_close_input(AVFormatContext** s) {
  api().avformat_close_input(s);
}
int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
  return api().avformat_find_stream_info(ic, options);
}
// `ps` is forwarded as a pointer to the caller's pointer, so the caller sees it change: on failure
// FFmpeg frees the context and sets it to null.
int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                        AVDictionary** options) {
  return api().avformat_open_input(ps, url, fmt, options);
}
// FFmpeg keeps the callbacks and calls them directly, without coming back through this table.
AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int64_t (*seek)(void* opaque, int64_t offset, int whence)) {
  return api().avio_alloc_context(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
}
// Frees the context but not its I/O buffer, which has to be released separately, before the
// context that points to it is gone.
void avio_context_free(AVIOContext** s) {
  api().avio_context_free(s);
}

}  // extern "C"
