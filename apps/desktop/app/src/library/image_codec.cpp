// libjpeg and libpng report fatal errors through longjmp; every function that calls setjmp keeps only
// plain C locals, so no destructor is ever skipped. Outputs live in objects owned by the callers.
#include "tb/app/library/image_codec.hpp"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace tb::app::image {

namespace {

// ---- JPEG ---------------------------------------------------------------------------------------------

struct JpegErr {
  // Must stay the first member: libjpeg hands back only a pointer to this manager, and jpeg_fail
  // casts it to the whole JpegErr.
  jpeg_error_mgr mgr;
  // Filled by setjmp in the raw functions and usable only until the one that set it returns.
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect its error_exit hook to return. The text is formatted before the jump, so
// it is still there after the cleanup has destroyed the codec object.
void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  // The value 1 makes setjmp return a second time as non-zero, which leads into the cleanup
  // branch.
  longjmp(e->jump, 1);
}
// Drops warnings and trace output, which libjpeg would otherwise print to stderr. A file with
// damage that libjpeg can work around therefore still counts as decoded.
void jpeg_quiet(j_common_ptr, int) {}

// 0 on success; else a message in err->message. `out` is filled in place. With `fit_box`, decodes at the
// largest reduction that still covers fit_size of that box; *source_w and *source_h get the picture's own
// size.
int jpeg_decode_raw(const unsigned char* buf, unsigned long len, Picture* out, JpegErr* err, uint32_t fit_box,
                    uint32_t* source_w, uint32_t* source_h) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  // The hooks go in after jpeg_std_error, which fills in every default, and before the codec
  // object is created, because creation can already report an error.
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  // The caller's JpegErr starts uninitialised, so the message has to be made a valid empty string.
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, buf, len);
  // From here the size and colour space are known while no pixel has been decoded, so the refusals
  // below cost little.
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg has no conversion from these two to RGB, so they are turned away with a clear message.
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    std::snprintf(err->message, sizeof err->message, "unsupported JPEG colour space (CMYK)");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  const uint64_t channels = cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  // Widening first matters: 65500 x 65500 x 3 is about 12.9 billion and would wrap in 32 bits. The
  // picture's full size is what counts, even if a reduced decode follows.
  if (uint64_t(cinfo.image_width) * cinfo.image_height * channels > kMaxDecodedBytes) {
    std::snprintf(err->message, sizeof err->message, "picture exceeds the decoding limit");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  *source_w = cinfo.image_width;
  *source_h = cinfo.image_height;
  if (fit_box > 0) {
    // The largest reduction whose output still covers the result: the area resize then averages a
    // quarter, a sixteenth or a sixty-fourth of the pixels a full decode would give it.
    const auto [tw, th] = fit_size(cinfo.image_width, cinfo.image_height, fit_box);
    // Tried from the strongest reduction down. With a box of 300, a 3000x2000 picture needs
    // 300x200 and an eighth gives 375x250, so 8 is taken. For 1000x1000, 125 and 250 are too small
    // and 500 fits, so 2 is taken. A 500x500 picture matches none and is decoded in full.
    for (unsigned d : {8u, 4u, 2u}) {
      // Rounds up, as libjpeg does when it works out the reduced size.
      if ((cinfo.image_width + d - 1) / d >= tw && (cinfo.image_height + d - 1) / d >= th) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = d;
        break;
      }
    }
  }
  // Scale and output colour space must be set before this call, and the output_* fields are final
  // after it.
  jpeg_start_decompress(&cinfo);
  // The reduced size, which can be smaller than the one stored in *source_w and *source_h.
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->channels = static_cast<uint8_t>(cinfo.output_components);
  out->depth = 8;
  // The buffer belongs to the caller's Picture, so a jump out of a later scanline does not leak
  // it.
  out->data.resize(out->row_bytes() * out->height);
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out afresh
  // on each pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data.data() + size_t(cinfo.output_scanline) * out->row_bytes();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// 0 on success; the encoded bytes are in *mem (malloc'ed by libjpeg, freed by the caller).
int jpeg_encode_raw(const Picture* p, unsigned char** mem, unsigned long* size, JpegErr* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  // The caller passes a null pointer and size 0, which makes libjpeg allocate and grow the buffer.
  // Both values are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, mem, size);
  cinfo.image_width = p->width;
  cinfo.image_height = p->height;
  cinfo.input_components = p->channels;
  // Everything but one channel is taken as RGB; encode lets only 1 or 3 channels get this far.
  cinfo.in_color_space = p->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so that must be set before; it also resets the quality, so
  // jpeg_set_quality must come after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);  // Annex K tables scaled for 75, baseline values
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p->data.data() + size_t(cinfo.next_scanline) * p->row_bytes());
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// ---- PNG ----------------------------------------------------------------------------------------------

struct PngIo {
  // Reading uses `data`, `len` and `pos`, writing uses `sink`, and both use `message`. One object
  // serves as libpng's error pointer and as its I/O pointer.
  const unsigned char* data = nullptr;
  size_t len = 0;
  // Never passes `len`, because png_read_mem checks before it advances.
  size_t pos = 0;
  std::string* sink = nullptr;
  char message[256] = {0};
};

// libpng requires this hook not to return. The text is copied into the caller's PngIo, which
// outlives the jump; longer messages are cut to fit.
void png_fail(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // Subtracting avoids the overflow that `pos + n` could have. With len 100 and pos 96, a request
  // for 8 bytes finds 4 left and fails; png_error does not return, so the copy is not reached.
  if (io->len - io->pos < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, io->data + io->pos, n);
  io->pos += n;
}
void png_write_mem(png_structp png, png_bytep in, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  io->sink->append(reinterpret_cast<const char*>(in), n);
}
// Nothing is buffered, yet the function is needed: given a null, libpng falls back to its stdio
// flush, which would take the PngIo for a FILE.
void png_flush_mem(png_structp) {}

// Row pointers into out->data are set up after the header is known; `rows` is caller-owned storage.
int png_decode_raw(PngIo* io, Picture* out, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, io, png_fail, png_quiet);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  // Without an info struct the setjmp is skipped and the cleanup runs directly. Any later libpng
  // error lands in this same branch.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return 1;
  }
  png_set_read_fn(png, io, png_read_mem);
  // Lifts libpng's own limit on each side to the largest the format allows, leaving the byte limit
  // below to decide.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int bits = png_get_bit_depth(png, info);
  // These conversions leave 8 or 16 bits per sample and one to four channels. A 4-bit palette
  // picture with transparency, for example, comes out as 8-bit RGBA.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples high byte first, while resample reads them as native uint16_t;
  // png_encode_raw swaps them back.
  if (bits == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  // After this the getters describe the converted rows, so the layout must not be read earlier.
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (uint64_t(out->width) * out->height * out->channels * (out->depth / 8) > kMaxDecodedBytes) {
    std::snprintf(io->message, sizeof io->message, "picture exceeds the decoding limit");
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  // libpng writes as many bytes per row as it computed itself; were that more than row_bytes(),
  // rows would overlap and the last one would run past the buffer.
  if (png_get_rowbytes(png, info) != out->row_bytes()) {
    std::snprintf(io->message, sizeof io->message, "unexpected PNG row layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  out->data.resize(out->row_bytes() * out->height);
  rows->resize(out->height);
  // Pointers are taken only after the resize, which may move the data.
  for (uint32_t y = 0; y < out->height; ++y) (*rows)[y] = out->data.data() + size_t(y) * out->row_bytes();
  // Interlaced pictures are filled in over several passes, which is why all row pointers are
  // handed over at once.
  png_read_image(png, rows->data());
  // Reads on to the closing chunk, so a file cut off after its pixels still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

int png_encode_raw(const Picture* p, PngIo* io, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, png_fail, png_quiet);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return 1;
  }
  png_set_write_fn(png, io, png_write_mem, png_flush_mem);
  // Indexed by channel count, so slot 0 is only filler and 3 gives RGB. encode makes sure the
  // index is between 1 and 4.
  static const int kColor[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, p->width, p->height, p->depth, kColor[p->channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // For writing, libpng wants this set after the header has gone out.
  if (p->depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  rows->resize(p->height);
  for (uint32_t y = 0; y < p->height; ++y)
    (*rows)[y] = const_cast<png_bytep>(p->data.data() + size_t(y) * p->row_bytes());
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// ---- resampling ---------------------------------------------------------------------------------------

// For each output index along one axis: the first source index and the weights from there on.
struct Axis {
  // Output i blends count[i] source pixels starting at first[i], with weights found from offset[i]
  // on in one flat array. Each output's weights add up to 1.
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;  // into weights
  std::vector<float> weights;
};

// Both lengths must be at least 1: `src - 1` would wrap at zero, and `dst` is a divisor.
Axis make_axis(uint32_t src, uint32_t dst) {
  Axis a;
  a.first.resize(dst);
  a.count.resize(dst);
  a.offset.resize(dst);
  if (dst <= src) {
    // Box: output i covers [i*scale, (i+1)*scale) of the source; each source pixel weighs by its overlap.
    const float scale = float(src) / float(dst);
    // Going from 5 to 2 gives a scale of 2.5. Output 0 covers pixels 0, 1 and half of 2, with
    // weights 0.4, 0.4 and 0.2; output 1 covers the other half of 2, then 3 and 4, with 0.2, 0.4
    // and 0.4.
    for (uint32_t i = 0; i < dst; ++i) {
      const float start = float(i) * scale;
      const float end = std::min(float(i + 1) * scale, float(src));
      uint32_t j0 = std::min(uint32_t(start), src - 1);
      // Keeps at least one pixel in the range and never goes past the end of the source.
      uint32_t j1 = std::min(std::max(uint32_t(std::ceil(end)), j0 + 1), src);
      a.first[i] = j0;
      a.offset[i] = uint32_t(a.weights.size());
      float total = 0;
      for (uint32_t j = j0; j < j1; ++j) {
        float w = std::min(end, float(j + 1)) - std::max(start, float(j));
        if (w < 0) w = 0;
        a.weights.push_back(w);
        total += w;
      }
      if (total <= 0) {  // float rounding at the very edge: take the one pixel
        // Removes the zero weights just pushed, so that offset and count still match.
        a.weights.resize(a.offset[i]);
        a.weights.push_back(1.0f);
        j1 = j0 + 1;
        total = 1;
      }
      // Dividing by the total keeps an evenly coloured area at its own value despite rounding.
      for (uint32_t k = a.offset[i]; k < a.weights.size(); ++k) a.weights[k] /= total;
      a.count[i] = j1 - j0;
    }
  } else {
    // Enlarging: linear blend of the two source pixels around the output pixel's centre.
    const float scale = float(src) / float(dst);
    for (uint32_t i = 0; i < dst; ++i) {
      // Maps pixel centres. From 2 to 4 the positions are -0.25, 0.25, 0.75 and 1.25; the clamp
      // turns the outer two into 0 and 1, so they copy the edge pixels, and output 1 blends 0.75
      // with 0.25.
      float c = (float(i) + 0.5f) * scale - 0.5f;
      c = std::clamp(c, 0.0f, float(src - 1));
      uint32_t j0 = uint32_t(c);
      if (j0 > src - 1) j0 = src - 1;
      const float t = c - float(j0);
      a.first[i] = j0;
      a.offset[i] = uint32_t(a.weights.size());
      // A second pixel is used only if it exists and has weight, so the last source pixel never
      // reads past the end.
      if (j0 + 1 < src && t > 0) {
        a.weights.push_back(1.0f - t);
        a.weights.push_back(t);
        a.count[i] = 2;
      } else {
        a.weights.push_back(1.0f);
        a.count[i] = 1;
      }
    }
  }
  return a;
}

// `S` must match the sample depth, and `dst` must already have its size, channels and buffer set,
// as resize_area does.
template <typename S>
void resample(const Picture& src, Picture& dst, const Axis& ax, const Axis& ay) {
  const uint32_t ch = src.channels;
  const S* in = reinterpret_cast<const S*>(src.data.data());
  S* out = reinterpret_cast<S*>(dst.data.data());
  // 255 for 8-bit samples and 65535 for 16-bit ones.
  const float maxv = float((1u << (8 * sizeof(S))) - 1);
  // Horizontal pass into floats (src.height rows of dst.width pixels), then vertical.
  std::vector<float> mid(size_t(src.height) * dst.width * ch);
  for (uint32_t y = 0; y < src.height; ++y) {
    const S* row = in + size_t(y) * src.width * ch;
    float* mrow = mid.data() + size_t(y) * dst.width * ch;
    for (uint32_t x = 0; x < dst.width; ++x) {
      const float* w = ax.weights.data() + ax.offset[x];
      const S* p = row + size_t(ax.first[x]) * ch;
      // Room for four channels, the most that either decoder produces.
      float acc[4] = {0, 0, 0, 0};
      for (uint32_t k = 0; k < ax.count[x]; ++k, p += ch)
        for (uint32_t c = 0; c < ch; ++c) acc[c] += w[k] * float(p[c]);
      for (uint32_t c = 0; c < ch; ++c) mrow[size_t(x) * ch + c] = acc[c];
    }
  }
  const size_t stride = size_t(dst.width) * ch;
  std::vector<float> acc(stride);
  for (uint32_t y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ay.weights.data() + ay.offset[y];
    // Adds whole rows at a time, which walks through `mid` in memory order.
    for (uint32_t k = 0; k < ay.count[y]; ++k) {
      const float* mrow = mid.data() + size_t(ay.first[y] + k) * stride;
      const float wk = w[k];
      for (size_t i = 0; i < stride; ++i) acc[i] += wk * mrow[i];
    }
    S* orow = out + size_t(y) * stride;
    // Rounding happens only here, so fractions survive the first pass. The clamp catches sums that
    // drift slightly past the range, which the cast could not represent.
    for (size_t i = 0; i < stride; ++i) orow[i] = S(std::clamp(std::round(acc[i]), 0.0f, maxv));
  }
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The result has no dot, keeps its case and points into `name`. "cover" and ".jpg" have no
// extension, "a.tar.png" gives "png", and "a." gives an empty one.
std::optional<std::string_view> file_extension(std::string_view name) noexcept {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<Format> format_for_extension(std::string_view ext) noexcept {
  if (ascii_ieq(ext, "jpg") || ascii_ieq(ext, "jpeg") || ascii_ieq(ext, "jfif")) return Format::Jpeg;
  if (ascii_ieq(ext, "png") || ascii_ieq(ext, "apng")) return Format::Png;
  return std::nullopt;
}

namespace {

// decode, with `fit_box` as for jpeg_decode_raw; the picture's own size in source_w x source_h.
Result<Picture> decode_fitting(std::string_view bytes, Format f, uint32_t fit_box, uint32_t& source_w,
                               uint32_t& source_h) {
  Picture p;
  // The format is the caller's choice and is not detected from the bytes, so PNG data passed as
  // JPEG fails to decode.
  if (f == Format::Jpeg) {
    JpegErr err;
    if (jpeg_decode_raw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &p, &err, fit_box,
                        &source_w, &source_h) != 0)
      return Error(std::string("decoding JPEG: ") + err.message);
  } else {
    PngIo io;
    io.data = reinterpret_cast<const unsigned char*>(bytes.data());
    io.len = bytes.size();
    std::vector<png_bytep> rows;
    if (png_decode_raw(&io, &p, &rows) != 0) return Error(std::string("decoding PNG: ") + io.message);
    // `fit_box` has no effect on PNG: it is decoded in full, and the size of `p` is the source
    // size.
    source_w = p.width;
    source_h = p.height;
  }
  // fit_size divides by both sides and make_axis needs at least one pixel, so empty pictures stop
  // here.
  if (p.width == 0 || p.height == 0) return Error("decoded picture is empty");
  return p;
}

}  // namespace

Result<Picture> decode(std::string_view bytes, Format f) {
  uint32_t w = 0, h = 0;
  return decode_fitting(bytes, f, 0, w, h);
}

Result<Picture> thumbnail(std::string_view bytes, Format f, uint32_t box) {
  uint32_t w = 0, h = 0;
  TB_TRY_ASSIGN(Picture p, decode_fitting(bytes, f, box, w, h));
  // Uses the original size because a reduced decode rounds up. For 2401x12 and a box of 300 the
  // result is 300x1, whereas the 301x2 decoded at an eighth would lead to 300x2.
  const auto [tw, th] = fit_size(w, h, box);
  return resize_area(p, tw, th);
}

Result<std::string> encode(const Picture& p, Format f) {
  // The raw encoders trust these fields: the channel count indexes a table, and row pointers are
  // computed from the size without further checks.
  if (p.channels < 1 || p.channels > 4 || (p.depth != 8 && p.depth != 16) ||
      p.data.size() != p.row_bytes() * p.height || p.width == 0 || p.height == 0)
    return Error("malformed picture");
  if (f == Format::Jpeg) {
    // A picture with alpha or 16-bit samples is refused, not silently converted.
    if (p.depth != 8 || (p.channels != 1 && p.channels != 3))
      return Error("JPEG holds only 8-bit grey or RGB pictures");
    JpegErr err;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    int rc = jpeg_encode_raw(&p, &mem, &size, &err);
    std::string out;
    if (rc == 0) out.assign(reinterpret_cast<const char*>(mem), size);
    // Runs after a failure too, since libjpeg may already have allocated the buffer; freeing a
    // null pointer does nothing.
    std::free(mem);
    if (rc != 0) return Error(std::string("encoding JPEG: ") + err.message);
    return out;
  }
  std::string out;
  PngIo io;
  io.sink = &out;
  std::vector<png_bytep> rows;
  if (png_encode_raw(&p, &io, &rows) != 0) return Error(std::string("encoding PNG: ") + io.message);
  return out;
}

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box) noexcept {
  // The smaller ratio wins, so both sides fit: 1000x667 in 300 gives 0.3 and 300x200. It may
  // exceed 1, so 100x50 grows to 300x150.
  const double ratio = std::min(double(box) / double(w), double(box) / double(h));
  auto side = [&](uint32_t v) {
    double r = std::round(double(v) * ratio);  // halves away from zero
    // Keeps very thin pictures alive: 5000x5 scales to a height of 0.3, which becomes 1 instead of
    // 0.
    return r < 1 ? 1u : uint32_t(r);
  };
  return {side(w), side(h)};
}

Picture resize_area(const Picture& src, uint32_t nw, uint32_t nh) {
  Picture dst;
  dst.width = nw;
  dst.height = nh;
  dst.channels = src.channels;
  dst.depth = src.depth;
  // row_bytes() depends on the fields set above, so they have to come first.
  dst.data.resize(dst.row_bytes() * nh);
  const Axis ax = make_axis(src.width, nw);
  const Axis ay = make_axis(src.height, nh);
  if (src.depth == 16)
    resample<uint16_t>(src, dst, ax, ay);
  else
    resample<uint8_t>(src, dst, ax, ay);
  return dst;
}

}  // namespace tb::app::image
