// The image codec of the album-art thumbnails: JPEG (libjpeg-turbo) and PNG (libpng) decoding and
// encoding in memory, the fit rule and an area-averaging resampler. Library types stay in the .cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::app::image {

enum class Format { Jpeg, Png };

// A decoded picture: `channels` samples per pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), 8 or 16 bits
// per sample. 8-bit samples are stored one byte each, 16-bit ones as host-order uint16 (two bytes).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  uint8_t depth = 8;
  std::vector<uint8_t> data;  // rows top to bottom, width * channels * depth/8 bytes each

  size_t row_bytes() const noexcept { return size_t(width) * channels * (depth / 8); }
};

// Decoded pictures larger than this are refused before any pixel is decoded.
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

// The extension of a file name: the text after its last '.', none for a name without a '.', a name whose
// only '.' is its first character, and "..".
std::optional<std::string_view> file_extension(std::string_view file_name) noexcept;
// jpg/jpeg/jfif -> JPEG, png/apng -> PNG, ASCII case ignored; anything else none.
std::optional<Format> format_for_extension(std::string_view ext) noexcept;

// Decodes a whole file's bytes in the given format. Fails on damaged data, an unsupported colour model
// (CMYK JPEG) or a picture over kMaxDecodedBytes.
Result<Picture> decode(std::string_view bytes, Format f);
// JPEG: baseline, quality 75 (grey or RGB only). PNG: default compression and filtering, the picture's
// own colour type and depth.
Result<std::string> encode(const Picture& p, Format f);

// The size that fits w x h into box x box (enlarging small pictures too): ratio min(box/w, box/h), each
// side rounded half away from zero and at least 1.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box = 300) noexcept;
// Resamples to nw x nh by area averaging: each output pixel is the coverage-weighted mean of the source
// pixels under it; along an enlarged axis it blends the two nearest source pixels linearly.
Picture resize_area(const Picture& src, uint32_t nw, uint32_t nh);
// The picture of the file's bytes at fit_size(width, height, box), by area averaging. A JPEG is decoded
// at 1/2, 1/4 or 1/8 of its size where that still covers the result (libjpeg's scaled decoding: far
// less work than the whole picture); the failures are decode's.
Result<Picture> thumbnail(std::string_view bytes, Format f, uint32_t box);

}  // namespace tb::app::image
