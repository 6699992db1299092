// The columns of `tracks`, declared once, in column order. Track, NewTrack and the scanner's
// TrackMetadata, the row reader, the upsert's SQL and binder, both JSON writers and the scanner's copy
// are all expanded from this list, so a new column is one line here (plus its migration, and for a tag
// the line in the metadata reader that fills it).
//
// Each line: the column (also the member and the JSON key), its C++ type, and where the value comes from:
//   library   kept by the library itself (ids, play statistics, ratings, flags); only in Track
//   importer  written by the importer but not read from the file (its path, its device); Track, NewTrack
//   tags      read from the file's tags and stream; Track, NewTrack and TrackMetadata
//   picture   the picture the tags carry: the importer stores it as a file and writes the file's path
//             here; TrackMetadata carries the picture itself (art, art_mime) in this place
#pragma once

// clang-format off
#define TB_TRACK_COLUMNS(X)                                                                                  \
  X(id, int64_t, library)                                                                                    \
  X(path, std::string, importer)                                                                             \
  X(title, std::string, tags)                                                                                \
  X(artist, std::optional<std::string>, tags)                                                                \
  X(album, std::optional<std::string>, tags)                                                                 \
  X(album_artist, std::optional<std::string>, tags)                                                          \
  X(track_no, std::optional<uint32_t>, tags)                                                                 \
  X(disc_no, std::optional<uint32_t>, tags)                                                                  \
  X(duration_ms, uint64_t, tags)                                                                             \
  X(sample_rate, std::optional<uint32_t>, tags)        /* Hz */                                              \
  X(bit_depth, std::optional<uint32_t>, tags)                                                                \
  X(channels, std::optional<uint16_t>, tags)                                                                 \
  X(bitrate_kbps, std::optional<uint32_t>, tags)       /* audio bitrate, never the whole file's */           \
  X(format, std::string, tags)                                                                               \
  X(year, std::optional<uint32_t>, tags)                                                                     \
  X(genre, std::optional<std::string>, tags)                                                                 \
  X(art_path, std::optional<std::string>, picture)                                                           \
  X(file_size, uint64_t, tags)                         /* bytes */                                           \
  X(mtime, int64_t, tags)                              /* Unix seconds; 0 before 1970 */                     \
  X(date_added, int64_t, library)                      /* Unix seconds */                                    \
  X(last_played, std::optional<int64_t>, library)      /* Unix seconds */                                    \
  X(play_count, uint32_t, library)                                                                           \
  X(rating, uint32_t, library)                         /* 0 (none) to 5 */                                   \
  X(rg_track_gain, std::optional<double>, tags)        /* dB */                                              \
  X(rg_track_peak, std::optional<double>, tags)        /* linear, fraction of full scale */                  \
  X(rg_album_gain, std::optional<double>, tags)        /* dB */                                              \
  X(rg_album_peak, std::optional<double>, tags)        /* linear, fraction of full scale */                  \
  X(lyrics, std::optional<std::string>, library)                                                             \
  X(loved, bool, library)                                                                                    \
  X(sort_artist, std::optional<std::string>, tags)                                                           \
  X(sort_album_artist, std::optional<std::string>, tags)                                                     \
  X(sort_album, std::optional<std::string>, tags)                                                            \
  X(device_id, std::optional<std::string>, importer)                                                         \
  X(unavailable, bool, library)                                                                              \
  X(moved, bool, library)
// clang-format on

// Picks the argument for a column's source: TB_TRACK_BY_SOURCE(src, library, importer, tags, picture).
#define TB_TRACK_BY_SOURCE(source, l, i, t, p) TB_TRACK_SOURCE_##source(l, i, t, p)
#define TB_TRACK_SOURCE_library(l, i, t, p) l
#define TB_TRACK_SOURCE_importer(l, i, t, p) i
#define TB_TRACK_SOURCE_tags(l, i, t, p) t
#define TB_TRACK_SOURCE_picture(l, i, t, p) p
