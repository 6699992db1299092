// The settings as get_config writes them.
#include <gtest/gtest.h>

#include "tb/app/config_json.hpp"

using tb::Json;

namespace {

// Sets each secret to its own distinctive string, so a text search can tell them apart. Fields
// left unset keep their defaults, which the expected text also checks, such as "upload_slots":1.
tb::config::AppConfig sample() {
  tb::config::AppConfig c;
  c.music_folders = {"/m/b", "/m/a"};
  c.download_dir = "/d";
  c.incomplete_dir = "/i";
  c.slskd.data_dir = "/s";
  c.external_slskd = tb::config::ExternalSlskd{"http://127.0.0.1:5030", "ext-secret-key"};
  // A float on purpose: widened to double, 0.8f would print as about 0.800000012, so the expected
  // 0.8 needs the shortest form that fits a float.
  c.playback.volume = 0.8f;
  c.playback.replaygain_preamp_db = 0.1;
  c.playback.eq_bands = {0.1f, -3.0f};
  c.soulseek.username = "me";
  c.soulseek.password = "slsk-secret-pw";
  c.lastfm.api_key = "k";
  c.lastfm.api_secret = "lf-secret";
  c.lastfm.session_key = "lf-session-secret";
  return c;
}

TEST(ConfigJson, KeysInRecordOrderWithoutTheThreeBackendSecrets) {
  auto j = tb::app::config_to_json(sample());
  ASSERT_TRUE(j.ok());
  const std::string text = j.value().dump();
  // Comparing the whole text pins key order, null for the unset bin_path, and lastfm's api_secret,
  // which is written out unlike its session_key.
  EXPECT_EQ(
      text,
      R"({"music_folders":["/m/b","/m/a"],"download_dir":"/d","incomplete_dir":"/i",)"
      R"("slskd":{"bin_path":null,"data_dir":"/s"},"external_slskd":{"url":"http://127.0.0.1:5030"},)"
      R"("playback":{"volume":0.8,"gapless":true,"replaygain_enabled":false,"replaygain_preamp_db":0.1,)"
      R"("eq_bands":[0.1,-3.0]},"soulseek":{"username":"me","share_folders":[],"upload_slots":1,)"
      R"("download_slots":2,"upload_speed_limit_kbps":1000,"download_speed_limit_kbps":1000,)"
      R"("auto_join_rooms":[],"sharing_paused":false,"keep_chat_history":true},)"
      R"("lastfm":{"api_key":"k","api_secret":"lf-secret","username":null},)"
      R"("organize":{"pattern":"%albumartist%/%album%/%track% - %title%","auto_organize_downloads":false}})");
  // Searches the whole text, so a secret written under an unexpected key is caught too.
  for (const char* secret : {"slsk-secret-pw", "lf-session-secret", "ext-secret-key"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ConfigJson, NonFiniteFloatsAreNull) {
  auto c = sample();
  // JSON has no NaN or infinity. One float and one double field are set, covering both widths.
  c.playback.volume = std::numeric_limits<float>::quiet_NaN();
  c.playback.replaygain_preamp_db = std::numeric_limits<double>::infinity();
  auto j = tb::app::config_to_json(c);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(j.value()["playback"]["volume"].is_null());
  EXPECT_TRUE(j.value()["playback"]["replaygain_preamp_db"].is_null());
}

TEST(ConfigJson, AnyPathThatIsNotUtf8FailsTheWhole) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string bad = "/m/\xff";
  // Each setter spoils one path field, including the optional bin_path and both folder lists.
  auto set = std::vector<std::function<void(tb::config::AppConfig&)>>{
      [&](auto& c) { c.music_folders.push_back(bad); }, [&](auto& c) { c.download_dir = bad; },
      [&](auto& c) { c.incomplete_dir = bad; },         [&](auto& c) { c.slskd.bin_path = bad; },
      [&](auto& c) { c.slskd.data_dir = bad; },         [&](auto& c) { c.soulseek.share_folders = {bad}; },
  };
  for (std::size_t i = 0; i < set.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh sample per round leaves a single bad path, so an unchecked field cannot hide behind
    // another's failure.
    auto c = sample();
    set[i](c);
    auto j = tb::app::config_to_json(c);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
