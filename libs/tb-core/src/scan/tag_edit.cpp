/*
 * Reduces a tag edit to the sent fields that differ from the track's current metadata, leaving the
 * others empty.
 */
#include "tb/core/scan/tag_edit.hpp"

namespace tb::scan {

namespace {

template <typename T, typename U>
std::optional<T> if_changed(const std::optional<T>& sent, const U& now) {
  // A value sent for a field the track lacks counts as a change; sending year 1999 over 1999
  // yields nullopt.
  if (sent && (!now || *sent != *now)) return sent;
  return std::nullopt;
}

}  // namespace

TagWriteFields changed_fields(const TagWriteFields& sent, const TrackMetadata& now) {
  TagWriteFields out;
  out.title = if_changed(sent.title, std::optional<std::string>(now.title));
  out.artist = if_changed(sent.artist, now.artist);
  out.album = if_changed(sent.album, now.album);
  out.album_artist = if_changed(sent.album_artist, now.album_artist);
  out.track_no = if_changed(sent.track_no, now.track_no);
  out.year = if_changed(sent.year, now.year);
  out.genre = if_changed(sent.genre, now.genre);
  return out;
}

}  // namespace tb::scan
