// The embedded asset table: lookup with its fallback chain, and Brotli decoding of one file.
#include <brotli/decode.h>

#include <memory>

#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"
#include "tb/shell/shell.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::assets";

// Matches "/" + key without building that string: key "app.js" (6) fits "/app.js" (7). The size
// test comes first and ensures that `front` is not called on an empty path.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view key) {
  for (const EmbeddedAsset& a : assets) {
    if (a.path.size() == key.size() + 1 && a.path.front() == '/' && a.path.substr(1) == key) return &a;
  }
  return nullptr;
}

}  // namespace

// For "/settings" the order is settings, settings.html, settings/index.html, index.html. The
// result points into the caller's table and is null only when the table has no index.html either.
const EmbeddedAsset* lookup_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (const EmbeddedAsset* a = find(assets, path)) return a;

  // Only for the log; the look-ups go on with the raw path.
  const std::string shown = utf8::outside_text(path);  // the request's own text
  log::info(kLogTarget, "Asset `" + shown + "` not found; fallback to " + shown + ".html");
  if (const EmbeddedAsset* a = find(assets, path + ".html")) return a;

  log::info(kLogTarget, "Asset `" + shown + "` not found; fallback to " + shown + "/index.html");
  if (const EmbeddedAsset* a = find(assets, path + "/index.html")) return a;

  log::info(kLogTarget, "Asset `" + shown + "` not found; fallback to index.html");
  return find(assets, "index.html");
}

Result<std::string> asset_bytes(const EmbeddedAsset& a) {
  // The deleter frees the decoder on each way out, errors included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return Error("out of memory").context("decompressing asset " + std::string(a.path));

  std::string out;
  std::size_t avail_in = a.brotli.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(a.brotli.data());
  char buf[64 * 1024];
  for (;;) {
    // The output window starts afresh each round, while `next_in` and `avail_in` keep their place
    // in the input. 150,000 bytes of output take at least three rounds of 65,536.
    std::size_t avail_out = sizeof buf;
    auto* next_out = reinterpret_cast<uint8_t*>(buf);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // What the decoder left free is subtracted, so a partly filled last round adds just its own
    // bytes.
    out.append(buf, sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0)
        return Error("trailing bytes after the stream").context("decompressing asset " + std::string(a.path));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was handed over at the start, so a wish for more means that the data ends
    // too early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return Error("truncated Brotli stream").context("decompressing asset " + std::string(a.path));
    return Error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())))
        .context("decompressing asset " + std::string(a.path));
  }
}

}  // namespace tb::shell
