// The exact text the writer produces, and records that survive a save and a load unchanged.
#include <cmath>
#include <limits>

#include "support.hpp"

namespace tb::config {
namespace {

using testing::ConfigDir;
using testing::read_all;

// Pins the TOML text that serialize_config gives for hand-built AppConfig records, then writes
// such text to disk and checks that load_config returns the same record. The first tests compare
// whole files or single lines, which fixes key order, blank lines, array layout and number forms.
// The later ones go from record to text to file and back, with values at the edges of the float
// and double ranges and of string escaping. The helper same() is needed there because NaN differs
// from itself under plain equality.
class Layout : public ConfigDir {};

// Unset optional settings give no line at all: bin_path, the soulseek username and the lastfm keys
// are absent, and so is the whole [external_slskd] table. The [lastfm] header is still written
// with nothing beneath it.
TEST_F(Layout, FreshConfigurationWritesTheFullDefaultLayout) {
  auto r = serialize_config(default_config());
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::string d = data.string();
  // Array layout depends on the number of entries: an empty list is written as [], while the five
  // default bands go one per line with a trailing comma.
  EXPECT_EQ(*r,
            "music_folders = []\n"
            "download_dir = \"" +
                d +
                "/downloads\"\n"
                "incomplete_dir = \"" +
                d +
                "/incomplete\"\n"
                "\n"
                "[slskd]\n"
                "data_dir = \"" +
                d +
                "/slskd\"\n"
                "\n"
                "[playback]\n"
                "volume = 1.0\n"
                "gapless = true\n"
                "replaygain_enabled = false\n"
                "replaygain_preamp_db = 0.0\n"
                "eq_bands = [\n"
                "    0.0,\n"
                "    0.0,\n"
                "    0.0,\n"
                "    0.0,\n"
                "    0.0,\n"
                "]\n"
                "\n"
                "[soulseek]\n"
                "share_folders = []\n"
                "upload_slots = 1\n"
                "download_slots = 2\n"
                "upload_speed_limit_kbps = 1000\n"
                "download_speed_limit_kbps = 1000\n"
                "auto_join_rooms = []\n"
                "sharing_paused = false\n"
                "keep_chat_history = true\n"
                "\n"
                "[lastfm]\n"
                "\n"
                "[organize]\n"
                "pattern = \"%albumartist%/%album%/%track% - %title%\"\n"
                "auto_organize_downloads = false\n");
}

TEST_F(Layout, EveryOptionalLineAndArrayForm) {
  AppConfig c = default_config();
  c.music_folders = {"/m/a", "/m/b"};
  c.download_dir = "/dl";
  c.incomplete_dir = "/inc";
  c.slskd = {std::filesystem::path("/opt/slskd"), "/data"};
  // The marker text stands in each secret member of this record, so one search at the end of the
  // test can cover them together.
  c.external_slskd = ExternalSlskd{"http://127.0.0.1:5030", "never-written"};
  // The initializer is positional: volume, gapless, replaygain_enabled, replaygain_preamp_db,
  // eq_bands. Reordering the struct's members changes what this line means.
  c.playback = {0.8f, false, true, -3.5, {2.0f}};
  c.soulseek.username = "me";
  c.soulseek.password = "never-written";
  c.soulseek.share_folders = {"/share"};
  // 65535 and 4294967295 are the largest 16-bit and 32-bit unsigned values, so a writer that went
  // through a narrower or signed type of the same width would print something else.
  c.soulseek.upload_slots = 65535;
  c.soulseek.download_slots = 0;
  c.soulseek.upload_speed_limit_kbps = 4294967295u;
  c.soulseek.download_speed_limit_kbps = 1;
  c.soulseek.auto_join_rooms = {"room one", "room \"two\""};
  c.soulseek.sharing_paused = true;
  c.soulseek.keep_chat_history = false;
  // Positional as well: the first and third members come out as api_key and username, the second
  // and fourth must stay out of the text.
  c.lastfm = {"key", "never-written", "lfm-user", "never-written"};
  c.organize = {"", true};

  auto r = serialize_config(c);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Two entries are enough to spread an array over several lines, while a single one stays inline,
  // as eq_bands and share_folders show. The empty pattern still gets its line, unlike an unset
  // optional.
  EXPECT_EQ(*r,
            "music_folders = [\n"
            "    \"/m/a\",\n"
            "    \"/m/b\",\n"
            "]\n"
            "download_dir = \"/dl\"\n"
            "incomplete_dir = \"/inc\"\n"
            "\n"
            "[slskd]\n"
            "bin_path = \"/opt/slskd\"\n"
            "data_dir = \"/data\"\n"
            "\n"
            "[external_slskd]\n"
            "url = \"http://127.0.0.1:5030\"\n"
            "\n"
            "[playback]\n"
            "volume = 0.8\n"
            "gapless = false\n"
            "replaygain_enabled = true\n"
            "replaygain_preamp_db = -3.5\n"
            "eq_bands = [2.0]\n"
            "\n"
            "[soulseek]\n"
            "username = \"me\"\n"
            "share_folders = [\"/share\"]\n"
            "upload_slots = 65535\n"
            "download_slots = 0\n"
            "upload_speed_limit_kbps = 4294967295\n"
            "download_speed_limit_kbps = 1\n"
            "auto_join_rooms = [\n"
            "    \"room one\",\n"
            "    \"room \\\"two\\\"\",\n"
            "]\n"
            "sharing_paused = true\n"
            "keep_chat_history = false\n"
            "\n"
            "[lastfm]\n"
            "api_key = \"key\"\n"
            "username = \"lfm-user\"\n"
            "\n"
            "[organize]\n"
            "pattern = \"\"\n"
            "auto_organize_downloads = true\n");
  // The comparison above already implies this, but a leaked secret then also shows up as a failure
  // of its own.
  EXPECT_EQ(r->find("never-written"), std::string::npos);
}

TEST_F(Layout, FloatForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Whole numbers keep a ".0" so that TOML reads them as floats, negative zero keeps its sign, and
  // NaN loses its sign. 1e-7f is written out in fixed form with just the digits needed to identify
  // the float.
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},       {0.0f, "0.0"},        {-0.0f, "-0.0"},
      {5.0f, "5.0"},       {0.8f, "0.8"},        {0.1f, "0.1"},
      {-12.25f, "-12.25"}, {1e-7f, "0.0000001"}, {16777216.0f, "16777216.0"},
      {nan, "nan"},        {-nan, "nan"},        {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& k : cases) {
    AppConfig c = default_config();
    c.playback.volume = k.value;
    // A single band keeps the array on one line, which the search for "eq_bands = [" plus the text
    // plus "]" relies on.
    c.playback.eq_bands = {k.value};
    auto r = serialize_config(c);
    ASSERT_TRUE(r.ok());
    // The key in front and the newline behind pin the whole value: a search for 0.8 alone would
    // also accept 0.80000001.
    EXPECT_NE(r->find(std::string("volume = ") + k.text + "\n"), std::string::npos) << k.text;
    EXPECT_NE(r->find(std::string("eq_bands = [") + k.text + "]\n"), std::string::npos) << k.text;
  }
  // The 64-bit preamp keeps its own width: 0.1 as a double, not the float's widening.
  AppConfig c = default_config();
  c.playback.replaygain_preamp_db = 0.1;
  EXPECT_NE(serialize_config(c)->find("replaygain_preamp_db = 0.1\n"), std::string::npos);
  // Widening 0.8f to double exposes the float's rounding error, and the writer must print it,
  // since the 64-bit value really is 0.800000011920929.
  c.playback.replaygain_preamp_db = static_cast<double>(0.8f);
  EXPECT_NE(serialize_config(c)->find("replaygain_preamp_db = 0.800000011920929\n"), std::string::npos);
  // 1e20 still takes the fixed form, a 1 with twenty zeros and then ".0"; the next test shows
  // 1e200 taking an exponent.
  c.playback.replaygain_preamp_db = 1e20;
  EXPECT_NE(serialize_config(c)->find("replaygain_preamp_db = 100000000000000000000.0\n"), std::string::npos);
}

// Every finite value the writer emits reads back as the same value, and the file it is in still loads:
// magnitudes whose fixed form would be hundreds of digits long take an exponent.
TEST_F(Layout, ExtremeFloatsReadBackExactly) {
  // A null text skips the check of the written form and leaves the read-back check alone, as for
  // 1e23.
  struct Case {
    double preamp;
    const char* text;  // as written, when the form matters
  } cases[] = {
      {1e200, "1e+200"},
      {1e308, "1e+308"},
      {-1e308, "-1e+308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},  // the smallest subnormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-0.0, "-0.0"},
      {1e23, nullptr},
      {123456.789, "123456.789"},
      {-1e-7, "-0.0000001"},
  };
  // The same six bands go into every case. They cover the largest float, the smallest subnormal,
  // the smallest normal value and negative zero, so 32-bit extremes are tested beside each 64-bit
  // one.
  const float bands[] = {std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::min(),
                         -0.0f,
                         -3.4e38f,
                         1e-30f};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.preamp);
    AppConfig c = default_config();
    c.playback.replaygain_preamp_db = k.preamp;
    c.playback.eq_bands.assign(std::begin(bands), std::end(bands));
    auto text = serialize_config(c);
    ASSERT_TRUE(text.ok());
    if (k.text) {
      EXPECT_NE(text->find(std::string("replaygain_preamp_db = ") + k.text + "\n"), std::string::npos)
          << *text;
    }
    testing::write_all(root / "x.toml", *text);
    auto back = load_config(root / "x.toml", test_store());
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->playback.replaygain_preamp_db, k.preamp);
    // Equality treats -0.0 and 0.0 as the same value, so the sign bit needs a check of its own.
    EXPECT_EQ(std::signbit(back->playback.replaygain_preamp_db), std::signbit(k.preamp));
    // This has to stop the test on a mismatch, because the loop below indexes the loaded bands by
    // the expected count.
    ASSERT_EQ(back->playback.eq_bands.size(), std::size(bands));
    for (std::size_t i = 0; i < std::size(bands); ++i) {
      EXPECT_EQ(back->playback.eq_bands[i], bands[i]) << i;
      EXPECT_EQ(std::signbit(back->playback.eq_bands[i]), std::signbit(bands[i])) << i;
    }
  }
}

// Floats compared so that NaN equals NaN; everything else by the record's own equality.
bool same(AppConfig a, AppConfig b) {
  // Both sides become 0 when both are NaN. If just one is NaN it is left alone, and the final
  // comparison then reports the difference. The parameters of same() are copies, so the caller's
  // records keep their NaN.
  auto fix = [](float& x, float& y) {
    if (std::isnan(x) && std::isnan(y)) x = y = 0;
  };
  fix(a.playback.volume, b.playback.volume);
  // Lists of different length are left as they are; the record comparison rejects them anyway, and
  // indexing both by one size would run past the shorter.
  if (a.playback.eq_bands.size() == b.playback.eq_bands.size()) {
    for (size_t i = 0; i < a.playback.eq_bands.size(); ++i)
      fix(a.playback.eq_bands[i], b.playback.eq_bands[i]);
  }
  // The preamp is a double and cannot bind to the lambda's float references, hence the same step
  // written out again.
  if (std::isnan(a.playback.replaygain_preamp_db) && std::isnan(b.playback.replaygain_preamp_db)) {
    a.playback.replaygain_preamp_db = b.playback.replaygain_preamp_db = 0;
  }
  return a == b;
}

// Each record is serialized, written, loaded, compared and serialized once more. Serializing twice
// also proves that loading and saving an untouched file does not alter its text.
TEST_F(Layout, RoundTripKeepsEveryRecord) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::pair<const char*, AppConfig>> records;
  records.emplace_back("defaults", default_config());
  {
    AppConfig c = default_config();
    c.music_folders = {"", "/musique/Björk – Homogenic", "/音楽/東京事変"};
    c.download_dir = "";
    c.incomplete_dir = "relative/incomplete";
    // An empty path here is a value that is present, unlike the default, which has no bin_path;
    // the two must not collapse into one.
    c.slskd.bin_path = std::filesystem::path("");
    c.soulseek.username = "";
    c.soulseek.share_folders = {"/ünï/cödé"};
    c.soulseek.auto_join_rooms = {""};
    c.lastfm.api_key = "";
    c.lastfm.username = "";
    c.organize.pattern = "";
    records.emplace_back("empty texts and unicode", c);
  }
  {
    AppConfig c = default_config();
    c.playback.volume = 0.8f;
    c.playback.replaygain_preamp_db = 30.0;
    // 1e-45f rounds to the smallest subnormal float, and 3.4e38f lies just below the largest
    // finite one.
    c.playback.eq_bands = {1.0f, 0.8f, -0.0f,   std::numeric_limits<float>::quiet_NaN(),
                           inf,  -inf, 3.4e38f, 1e-45f};
    records.emplace_back("floats", c);
  }
  {
    AppConfig c = default_config();
    c.playback.volume = std::numeric_limits<float>::quiet_NaN();
    c.playback.replaygain_preamp_db = -std::numeric_limits<double>::infinity();
    // An empty list must come back empty and not be refilled with the five default bands.
    c.playback.eq_bands = {};
    records.emplace_back("non-finite and no bands", c);
  }
  {
    AppConfig c = default_config();
    // Covers characters with short TOML escapes as well as bell and delete, which need a numeric
    // one.
    c.soulseek.username = "quote\" backslash\\ tab\t newline\n cr\r bell\x07 del\x7f";
    // Contains the delimiters of all four TOML string forms plus a backslash, so picking another
    // quoting style does not avoid the need for correct escaping.
    c.organize.pattern = "%artist%\\%album%/'single' \"double\" ''' \"\"\"";
    c.soulseek.auto_join_rooms = {"a", "b", "c"};
    records.emplace_back("escapes", c);
  }
  {
    AppConfig c = default_config();
    c.playback.replaygain_preamp_db = 0.1;
    c.soulseek.upload_speed_limit_kbps = 0;
    c.soulseek.upload_slots = 0;
    records.emplace_back("zero limits", c);
  }

  for (const auto& [name, c] : records) {
    SCOPED_TRACE(name);
    auto text = serialize_config(c);
    ASSERT_TRUE(text.ok()) << text.error().full();
    testing::write_all(root / "rt.toml", *text);
    // These records hold no secrets, so nothing has to come from a store.
    auto back = load_config(root / "rt.toml", test_store());
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_TRUE(same(*back, c));
    auto again = serialize_config(*back);
    ASSERT_TRUE(again.ok());
    // Comparing text also catches a lost sign on the -0.0 band, which float equality in same()
    // would let pass.
    EXPECT_EQ(*again, *text);
  }
}

}  // namespace
}  // namespace tb::config
