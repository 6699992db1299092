/*
 * Turns playback states, repeat modes and queue tracks into text and JSON, and derives a title
 * from a file path. The functions share no state; repeat_from_string() reads back what to_string()
 * writes for a RepeatMode.
 */
#include "tb/player/queue.hpp"

#include <vector>

namespace tb::player {

std::string_view to_string(PlaybackState s) noexcept {
  switch (s) {
    case PlaybackState::Stopped:
      return "stopped";
    case PlaybackState::Playing:
      return "playing";
    case PlaybackState::Paused:
      return "paused";
  }
  // Reached by a value outside the enumerators, which a cast can produce.
  return "stopped";
}

std::string_view to_string(RepeatMode m) noexcept {
  switch (m) {
    case RepeatMode::Off:
      return "off";
    case RepeatMode::All:
      return "all";
    case RepeatMode::One:
      return "one";
  }
  return "off";
}

RepeatMode repeat_from_string(std::string_view s) noexcept {
  if (s == "one") return RepeatMode::One;
  if (s == "all") return RepeatMode::All;
  // Unknown text, including another letter case such as "One", means Off rather than an error.
  return RepeatMode::Off;
}

Json to_json(const QueueTrack& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["path"] = t.path;
  j["title"] = json::opt(t.title);
  j["artist"] = json::opt(t.artist);
  j["album"] = json::opt(t.album);
  j["rg_track_gain"] = json::opt_f64(t.rg_track_gain);
  j["rg_album_gain"] = json::opt_f64(t.rg_album_gain);
  j["duration"] = json::opt_f64(t.duration);
  return j;
}

Json write_queue_track(const QueueTrack& t) {
  return to_json(t);
}

std::string title_from_path(std::string_view path) {
  // Components split on either separator; "." components carry no name.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last component is closed like those before a separator.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view c = path.substr(start, i - start);
      if (!c.empty() && c != ".") parts.push_back(c);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return "Download";
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // A leading dot belongs to the name: ".flac" stays whole, while "a/b.tar.gz" gives "b.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace tb::player
