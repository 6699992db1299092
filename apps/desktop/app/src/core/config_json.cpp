#include "tb/app/config_json.hpp"

#include "tb/base/utf8.hpp"

namespace tb::app {

namespace {

struct BadPath {};

Json path_json(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!utf8::valid(s)) throw BadPath{};
  return Json(s);
}

Json paths_json(const std::vector<std::filesystem::path>& v) {
  Json a = Json::array();
  for (const auto& p : v) a.push_back(path_json(p));
  return a;
}

}  // namespace

Result<Json> config_to_json(const config::AppConfig& c) {
  try {
    Json j = Json::object();
    j["music_folders"] = paths_json(c.music_folders);
    j["download_dir"] = path_json(c.download_dir);
    j["incomplete_dir"] = path_json(c.incomplete_dir);
    j["slskd"] = Json::object();
    j["slskd"]["bin_path"] = c.slskd.bin_path ? path_json(*c.slskd.bin_path) : Json(nullptr);
    j["slskd"]["data_dir"] = path_json(c.slskd.data_dir);
    if (c.external_slskd) {
      j["external_slskd"] = Json::object();
      j["external_slskd"]["url"] = c.external_slskd->url;
    } else {
      j["external_slskd"] = nullptr;
    }
    Json pb = Json::object();
    pb["volume"] = json::f32(c.playback.volume);
    pb["gapless"] = c.playback.gapless;
    pb["replaygain_enabled"] = c.playback.replaygain_enabled;
    pb["replaygain_preamp_db"] = json::f64(c.playback.replaygain_preamp_db);
    Json bands = Json::array();
    for (float b : c.playback.eq_bands) bands.push_back(json::f32(b));
    pb["eq_bands"] = std::move(bands);
    j["playback"] = std::move(pb);
    Json sk = Json::object();
    sk["username"] = json::opt(c.soulseek.username);
    sk["share_folders"] = paths_json(c.soulseek.share_folders);
    sk["upload_slots"] = c.soulseek.upload_slots;
    sk["download_slots"] = c.soulseek.download_slots;
    sk["upload_speed_limit_kbps"] = c.soulseek.upload_speed_limit_kbps;
    sk["download_speed_limit_kbps"] = c.soulseek.download_speed_limit_kbps;
    sk["auto_join_rooms"] = c.soulseek.auto_join_rooms;
    sk["sharing_paused"] = c.soulseek.sharing_paused;
    sk["keep_chat_history"] = c.soulseek.keep_chat_history;
    j["soulseek"] = std::move(sk);
    Json lf = Json::object();
    lf["api_key"] = json::opt(c.lastfm.api_key);
    lf["api_secret"] = json::opt(c.lastfm.api_secret);
    lf["username"] = json::opt(c.lastfm.username);
    j["lastfm"] = std::move(lf);
    j["organize"] = Json::object();
    j["organize"]["pattern"] = c.organize.pattern;
    j["organize"]["auto_organize_downloads"] = c.organize.auto_organize_downloads;
    return j;
  } catch (const BadPath&) {
    return Error("path contains invalid UTF-8 characters");
  }
}

}  // namespace tb::app
