// Queue entries and the modes that choose the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tb/base/json.hpp"

namespace tb::player {

// One entry of the play queue: a copy of what the player needs of a library track (id 0 for a bare path).
struct QueueTrack {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> rg_track_gain;  // dB
  std::optional<double> rg_album_gain;  // dB
  std::optional<double> duration;       // seconds
};

enum class PlaybackState { Stopped, Playing, Paused };
enum class RepeatMode { Off, All, One };

std::string_view to_string(PlaybackState s) noexcept;
std::string_view to_string(RepeatMode m) noexcept;
// "one" and "all" exactly; any other text is Off.
RepeatMode repeat_from_string(std::string_view s) noexcept;

// The 8-key object: id, path, title, artist, album, rg_track_gain, rg_album_gain, duration.
Json to_json(const QueueTrack& t);
Json write_queue_track(const QueueTrack& t);  // the same, under the name the player's events use
inline QueueTrack clone_queue_track(const QueueTrack& t) {
  return t;
}

// The title of a bare-path entry: the file name without its last extension; "Download" without a name.
std::string title_from_path(std::string_view path);

}  // namespace tb::player
