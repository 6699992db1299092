#include "tb/core/db/track.hpp"

namespace tb::db {

Result<Track> track_from_row(const Row& r) {
  Track t;
  auto i64 = [&](int i) { return r.i64(i); };
  auto u64 = [&](int i) -> Result<uint64_t> {
    TB_TRY_ASSIGN(int64_t v, r.i64(i));
    return static_cast<uint64_t>(v);
  };
  auto opt_i64 = [&](int i) { return r.opt_i64(i); };
  auto u32 = [&](int i) { return r.u32(i); };
  auto opt_u32 = [&](int i) { return r.opt_u32(i); };
  auto opt_u16 = [&](int i) { return r.opt_u16(i); };
  auto text = [&](int i) { return r.text(i); };
  auto opt_text = [&](int i) { return r.opt_text(i); };
  auto opt_f64 = [&](int i) { return r.opt_f64(i); };
  auto flag = [&](int i) { return r.flag(i); };
#define TB_FIELD(name, reader) TB_TRY_ASSIGN(t.name, r.by_name(#name, reader))
  TB_FIELD(id, i64);
  TB_FIELD(path, text);
  TB_FIELD(title, text);
  TB_FIELD(artist, opt_text);
  TB_FIELD(album, opt_text);
  TB_FIELD(album_artist, opt_text);
  TB_FIELD(track_no, opt_u32);
  TB_FIELD(disc_no, opt_u32);
  TB_FIELD(duration_ms, u64);
  TB_FIELD(sample_rate, opt_u32);
  TB_FIELD(bit_depth, opt_u32);
  TB_FIELD(channels, opt_u16);
  TB_FIELD(bitrate_kbps, opt_u32);
  TB_FIELD(format, text);
  TB_FIELD(year, opt_u32);
  TB_FIELD(genre, opt_text);
  TB_FIELD(art_path, opt_text);
  TB_FIELD(file_size, u64);
  TB_FIELD(mtime, i64);
  TB_FIELD(date_added, i64);
  TB_FIELD(last_played, opt_i64);
  TB_FIELD(play_count, u32);
  TB_FIELD(rating, u32);
  TB_FIELD(rg_track_gain, opt_f64);
  TB_FIELD(rg_track_peak, opt_f64);
  TB_FIELD(rg_album_gain, opt_f64);
  TB_FIELD(rg_album_peak, opt_f64);
  TB_FIELD(lyrics, opt_text);
  TB_FIELD(loved, flag);
  TB_FIELD(sort_artist, opt_text);
  TB_FIELD(sort_album_artist, opt_text);
  TB_FIELD(sort_album, opt_text);
  TB_FIELD(device_id, opt_text);
  TB_FIELD(unavailable, flag);
  TB_FIELD(moved, flag);
#undef TB_FIELD
  return t;
}

Status bind_new_track(Statement& st, const NewTrack& t) {
  auto opt_wide = [](const std::optional<uint32_t>& v) -> std::optional<int64_t> {
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);
  };
  std::optional<int64_t> channels;
  if (t.channels) channels = static_cast<int64_t>(*t.channels);
  TB_TRY(st.bind(1, t.path));
  TB_TRY(st.bind(2, t.title));
  TB_TRY(st.bind(3, t.artist));
  TB_TRY(st.bind(4, t.album));
  TB_TRY(st.bind(5, t.album_artist));
  TB_TRY(st.bind(6, opt_wide(t.track_no)));
  TB_TRY(st.bind(7, opt_wide(t.disc_no)));
  TB_TRY(st.bind_i64(8, static_cast<int64_t>(t.duration_ms)));
  TB_TRY(st.bind(9, opt_wide(t.sample_rate)));
  TB_TRY(st.bind(10, opt_wide(t.bit_depth)));
  TB_TRY(st.bind(11, channels));
  TB_TRY(st.bind(12, opt_wide(t.bitrate_kbps)));
  TB_TRY(st.bind(13, t.format));
  TB_TRY(st.bind(14, opt_wide(t.year)));
  TB_TRY(st.bind(15, t.genre));
  TB_TRY(st.bind(16, t.art_path));
  TB_TRY(st.bind_i64(17, static_cast<int64_t>(t.file_size)));
  TB_TRY(st.bind_i64(18, t.mtime));
  TB_TRY(st.bind(19, t.rg_track_gain));
  TB_TRY(st.bind(20, t.rg_track_peak));
  TB_TRY(st.bind(21, t.rg_album_gain));
  TB_TRY(st.bind(22, t.rg_album_peak));
  TB_TRY(st.bind(23, t.sort_artist));
  TB_TRY(st.bind(24, t.sort_album_artist));
  TB_TRY(st.bind(25, t.sort_album));
  TB_TRY(st.bind(26, t.device_id));
  return {};
}

Json to_json(const Track& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["path"] = t.path;
  j["title"] = t.title;
  j["artist"] = json::opt(t.artist);
  j["album"] = json::opt(t.album);
  j["album_artist"] = json::opt(t.album_artist);
  j["track_no"] = json::opt(t.track_no);
  j["disc_no"] = json::opt(t.disc_no);
  j["duration_ms"] = t.duration_ms;
  j["sample_rate"] = json::opt(t.sample_rate);
  j["bit_depth"] = json::opt(t.bit_depth);
  j["channels"] = json::opt(t.channels);
  j["bitrate_kbps"] = json::opt(t.bitrate_kbps);
  j["format"] = t.format;
  j["year"] = json::opt(t.year);
  j["genre"] = json::opt(t.genre);
  j["art_path"] = json::opt(t.art_path);
  j["file_size"] = t.file_size;
  j["mtime"] = t.mtime;
  j["date_added"] = t.date_added;
  j["last_played"] = json::opt(t.last_played);
  j["play_count"] = t.play_count;
  j["rating"] = t.rating;
  j["rg_track_gain"] = json::opt_f64(t.rg_track_gain);
  j["rg_track_peak"] = json::opt_f64(t.rg_track_peak);
  j["rg_album_gain"] = json::opt_f64(t.rg_album_gain);
  j["rg_album_peak"] = json::opt_f64(t.rg_album_peak);
  j["lyrics"] = json::opt(t.lyrics);
  j["loved"] = t.loved;
  j["sort_artist"] = json::opt(t.sort_artist);
  j["sort_album_artist"] = json::opt(t.sort_album_artist);
  j["sort_album"] = json::opt(t.sort_album);
  j["device_id"] = json::opt(t.device_id);
  j["unavailable"] = t.unavailable;
  j["moved"] = t.moved;
  return j;
}

Json to_json(const std::vector<Track>& tracks) {
  return json::array_of(tracks);
}

}  // namespace tb::db
