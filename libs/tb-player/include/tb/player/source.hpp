// Opening an audio file: the file is opened by us, read through a 64 KiB buffered stream, probed with the
// extension as a hint, and its default audio track chosen. The decoder library's types stay in the
// implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tb/base/result.hpp"

namespace tb::player {

struct OpenedSourceImpl;

// A demuxer positioned at the start of the file, with the chosen audio track. Owned by its caller.
class OpenedSource {
 public:
  explicit OpenedSource(std::unique_ptr<OpenedSourceImpl> impl);
  OpenedSource(OpenedSource&&) noexcept;
  OpenedSource& operator=(OpenedSource&&) noexcept;
  ~OpenedSource();

  uint32_t track_id() const noexcept;
  // Seconds; none when the file does not state its length (or only estimates it from the bitrate).
  std::optional<double> duration() const noexcept;
  // 0 when the codec parameters state no rate.
  uint32_t sample_rate() const noexcept;
  // Channel count of the layout; 2 when no layout is stated.
  uint16_t channels() const noexcept;

  OpenedSourceImpl& impl() noexcept { return *impl_; }
  const OpenedSourceImpl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<OpenedSourceImpl> impl_;
};

// What the engine keeps of an accepted file.
struct LoadedTrack {
  std::string path;
  std::optional<double> duration;
  uint32_t sample_rate = 0;
  uint16_t channels = 2;
};

// Opens and probes `path` on the calling thread. Errors: "failed to open '{}'" over the system error,
// "failed to probe '{}': {}", "no audio track found in '{}'", "audio track in '{}' has no codec parameters".
Result<OpenedSource> open_audio_source(const std::string& path);

LoadedTrack make_loaded_track(const std::string& path, const OpenedSource& src);

// True while `path` still names the very file `src` read, unchanged (same file, size and modification
// time): opening it again would find what `src` found.
bool still_names(const OpenedSource& src, const std::string& path);

// Opens the decoder library ahead of the first file (it is opened on first use otherwise). Any thread; a
// failure is left for the first open to report.
void prepare_decoding();

// The extension used as the probe hint, or "" (no hint).
std::string format_hint(const std::string& path);

}  // namespace tb::player
