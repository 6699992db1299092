// The one wrapper around FFmpeg: the opened file, its demuxer and the decoder made for its audio track.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cstdio>
#include <string>
#include <vector>

#include "samples.hpp"
#include "tb/player/source.hpp"

namespace tb::player {

std::string av_error_text(int err);

// Opens FFmpeg's libraries the first time it is called (ffmpeg_loader.cpp); every later call answers the
// first one's outcome. Any thread. Errors: "cannot load <library>: <reason>".
Status ffmpeg_load();

struct OpenedSourceImpl {
  std::string path;
  FILE* file = nullptr;
  AVIOContext* avio = nullptr;
  AVFormatContext* fmt = nullptr;
  int stream_index = -1;
  std::optional<double> duration;

  ~OpenedSourceImpl();
  AVStream* stream() const { return fmt->streams[stream_index]; }
};

// The decoder for a source's audio track. Errors: "no decoder available for '{}': {}".
class Decoder {
 public:
  static Result<Decoder> create(OpenedSourceImpl& src);
  Decoder(Decoder&& o) noexcept : ctx_(o.ctx_), frame_(o.frame_) {
    o.ctx_ = nullptr;
    o.frame_ = nullptr;
  }
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder();

  AVCodecContext* ctx() { return ctx_; }
  AVFrame* frame() { return frame_; }
  void reset() { avcodec_flush_buffers(ctx_); }

 private:
  Decoder(AVCodecContext* c, AVFrame* f) : ctx_(c), frame_(f) {}
  AVCodecContext* ctx_;
  AVFrame* frame_;
};

// Appends the frame's samples as interleaved 32-bit floats (integers scaled to -1..1). Returns false for a
// sample format it does not know.
bool append_interleaved_f32(const AVFrame* f, Samples& out);
// The same conversion into one plane per channel, each with room for the frame's samples.
bool convert_to_planes_f32(const AVFrame* f, float* const* planes);

}  // namespace tb::player
