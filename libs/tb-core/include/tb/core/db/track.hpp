// One row of `tracks` (Track, 35 fields in column order) and what an importer hands to the upsert
// (NewTrack, 26 fields in the order they are bound as ?1..?26).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"

namespace tb::db {

struct Track {
  int64_t id = 0;
  std::string path;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> disc_no;
  uint64_t duration_ms = 0;
  std::optional<uint32_t> sample_rate;  // Hz
  std::optional<uint32_t> bit_depth;
  std::optional<uint16_t> channels;
  std::optional<uint32_t> bitrate_kbps;
  std::string format;
  std::optional<uint32_t> year;
  std::optional<std::string> genre;
  std::optional<std::string> art_path;
  uint64_t file_size = 0;              // bytes
  int64_t mtime = 0;                   // Unix seconds
  int64_t date_added = 0;              // Unix seconds
  std::optional<int64_t> last_played;  // Unix seconds
  uint32_t play_count = 0;
  uint32_t rating = 0;                  // 0 (none) to 5
  std::optional<double> rg_track_gain;  // dB
  std::optional<double> rg_track_peak;  // linear
  std::optional<double> rg_album_gain;  // dB
  std::optional<double> rg_album_peak;  // linear
  std::optional<std::string> lyrics;
  bool loved = false;
  std::optional<std::string> sort_artist;
  std::optional<std::string> sort_album_artist;
  std::optional<std::string> sort_album;
  std::optional<std::string> device_id;
  bool unavailable = false;
  bool moved = false;

  bool operator==(const Track&) const = default;
};

struct NewTrack {
  std::string path;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> disc_no;
  uint64_t duration_ms = 0;
  std::optional<uint32_t> sample_rate;
  std::optional<uint32_t> bit_depth;
  std::optional<uint16_t> channels;
  std::optional<uint32_t> bitrate_kbps;
  std::string format;
  std::optional<uint32_t> year;
  std::optional<std::string> genre;
  std::optional<std::string> art_path;
  uint64_t file_size = 0;
  int64_t mtime = 0;
  std::optional<double> rg_track_gain;
  std::optional<double> rg_track_peak;
  std::optional<double> rg_album_gain;
  std::optional<double> rg_album_peak;
  std::optional<std::string> sort_artist;
  std::optional<std::string> sort_album_artist;
  std::optional<std::string> sort_album;
  std::optional<std::string> device_id;
};

// Reads the 35 fields by column name (any column order, extra columns allowed). Fails with the first
// conversion error, naming the column and the type found (a missing column, a negative count, ...).
Result<Track> track_from_row(const Row& row);

// Binds the 26 values as ?1..?26 in field order; the unsigned 64-bit values as signed INTEGER.
Status bind_new_track(Statement& st, const NewTrack& t);

// One object, 35 keys in column order, null for absent values, non-finite floats as null.
Json to_json(const Track& t);
Json to_json(const std::vector<Track>& tracks);

}  // namespace tb::db
