// How the reader maps a file onto the record: defaults, types, widths, array forms and error texts.
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support.hpp"

namespace tb::config {
namespace {

using testing::ConfigDir;
using testing::write_all;

// Feeds small TOML files to load_config and checks either the record that comes back or the exact
// error text. Most inputs sit in two tables: accepted files, each paired with a function that
// edits the default record into the expected one, and refused files, each paired with a fragment
// of the cause. Both run through load_text, which goes by way of a real file, so that reading,
// decoding and parsing are all exercised. Separate tests cover a missing file, files that cannot
// be read or decoded, and what a load followed by a save drops.
class Reading : public ConfigDir {
 protected:
  // Every call overwrites the same c.toml, so a test can loop over many texts, but two loaded
  // files cannot exist side by side.
  Result<AppConfig> load_text(const std::string& text) {
    write_all(root / "c.toml", text);
    return load_config(root / "c.toml", test_store());
  }
};

// A missing file is not an error, whereas a directory or a path that runs through a plain file is,
// as UnreadableFiles shows.
TEST_F(Reading, MissingFileGivesDefaultsAndCreatesNothing) {
  auto r = load_config(file, test_store());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, default_config());
  // Comparing with default_config() alone would still pass if both sides had the same wrong
  // folders, so the three paths are also checked against the fixture's data folder.
  EXPECT_EQ(r->download_dir, data / "downloads");
  EXPECT_EQ(r->incomplete_dir, data / "incomplete");
  EXPECT_EQ(r->slskd.data_dir, data / "slskd");
  // Loading must leave the disk untouched; the data folder is first made by a save.
  EXPECT_FALSE(std::filesystem::exists(data));
}

// Accepted files and what they yield; every setting not named keeps its default.
TEST_F(Reading, AcceptedFiles) {
  struct Case {
    const char* name;
    const char* text;
    // Starting from the defaults means a case states just its differences, and a setting changed
    // by accident fails the full comparison.
    std::function<void(AppConfig&)> expect;  // turns the defaults into the expected record
  };
  const Case cases[] = {
      {"empty file", "", [](AppConfig&) {}},
      {"comments only", "# nothing\n   # here\n", [](AppConfig&) {}},
      {"organize pattern only", "[organize]\npattern = \"%artist%/%title%\"\n",
       [](AppConfig& c) { c.organize.pattern = "%artist%/%title%"; }},
      {"organize switch only", "[organize]\nauto_organize_downloads = true\n",
       [](AppConfig& c) { c.organize.auto_organize_downloads = true; }},
      {"unknown keys at the root and in tables",
       "colour = \"red\"\nnested = { a = [1, {b = 2}] }\n[playback]\nvolume = 0.5\nfancy = true\n[extra]\nx "
       "= 1\n",
       [](AppConfig& c) { c.playback.volume = 0.5f; }},
      {"keys are case-sensitive", "[playback]\nVolume = 0.25\n", [](AppConfig&) {}},
      {"integer volume", "[playback]\nvolume = 1\n", [](AppConfig& c) { c.playback.volume = 1.0f; }},
      {"volume rounds to 32 bits", "[playback]\nvolume = 0.8\n",
       [](AppConfig& c) { c.playback.volume = 0.8f; }},
      {"integer bands", "[playback]\neq_bands = [1, 2, 3]\n",
       [](AppConfig& c) {
         // TOML integers are accepted where floats are expected, inside arrays as well as for
         // single values such as volume = 1.
         c.playback.eq_bands = {1.0f, 2.0f, 3.0f};
       }},
      {"no bands", "[playback]\neq_bands = []\n", [](AppConfig& c) { c.playback.eq_bands.clear(); }},
      {"preamp kept beyond its useful range", "[playback]\nreplaygain_preamp_db = 30\n",
       [](AppConfig& c) { c.playback.replaygain_preamp_db = 30.0; }},
      {"empty playback table", "[playback]\n", [](AppConfig&) {}},
      {"non-finite floats", "[playback]\nvolume = -nan\nreplaygain_preamp_db = -inf\neq_bands = [+inf]\n",
       [](AppConfig& c) {
         // The file says -nan, but the sign of a NaN is not compared; the loop below checks just
         // that the volume is some NaN.
         c.playback.volume = std::numeric_limits<float>::quiet_NaN();
         c.playback.replaygain_preamp_db = -std::numeric_limits<double>::infinity();
         c.playback.eq_bands = {std::numeric_limits<float>::infinity()};
       }},
      {"playback as an array, trailing values default", "playback = [0.5, false]\n",
       [](AppConfig& c) {
         // An array is matched to the members by position, so 0.5 is volume and false is gapless.
         // The three members after them keep their defaults.
         c.playback.volume = 0.5f;
         c.playback.gapless = false;
       }},
      {"soulseek with only a username", "[soulseek]\nusername = \"me\"\n",
       [](AppConfig& c) { c.soulseek.username = "me"; }},
      {"empty username is present", "[soulseek]\nusername = \"\"\n",
       [](AppConfig& c) { c.soulseek.username = ""; }},
      {"zero slots and limits", "[soulseek]\nupload_slots = 0\ndownload_speed_limit_kbps = 0\n",
       [](AppConfig& c) {
         // Zero is stored as given and is not replaced by the default, for instance the one upload
         // slot.
         c.soulseek.upload_slots = 0;
         c.soulseek.download_speed_limit_kbps = 0;
       }},
      {"widest values", "[soulseek]\nupload_slots = 65535\nupload_speed_limit_kbps = 4294967295\n",
       [](AppConfig& c) {
         // These are the upper ends of the accepted ranges: 70000 slots and a limit of 4294967296,
         // one more than the maximum here, appear among the refused files.
         c.soulseek.upload_slots = 65535;
         c.soulseek.upload_speed_limit_kbps = 4294967295u;
       }},
      {"slskd without data_dir", "[slskd]\nbin_path = \"/usr/bin/slskd\"\n",
       [](AppConfig& c) { c.slskd.bin_path = std::filesystem::path("/usr/bin/slskd"); }},
      {"dotted keys at the root", "playback.volume = 0.5\nsoulseek.sharing_paused = true\n",
       [](AppConfig& c) {
         // A dotted key reaches the same member as a key under its table header, and the rest of
         // that table still gets its defaults.
         c.playback.volume = 0.5f;
         c.soulseek.sharing_paused = true;
       }},
      {"lastfm present but empty texts", "[lastfm]\napi_key = \"\"\nusername = \"\"\n",
       [](AppConfig& c) {
         // An empty text counts as a present value; without these lines both members would stay
         // unset.
         c.lastfm.api_key = "";
         c.lastfm.username = "";
       }},
      {"plain folders", "music_folders = [\"/a\", \"/b\"]\ndownload_dir = \"d\"\nincomplete_dir = \"\"\n",
       [](AppConfig& c) {
         // Paths are taken as written: the relative "d" is not joined to the data folder, and an
         // empty incomplete_dir does not fall back to its default.
         c.music_folders = {"/a", "/b"};
         c.download_dir = "d";
         c.incomplete_dir = "";
       }},
      // TOML 1.1: newlines and a trailing comma in an inline table, \e and \x escapes, times without
      // seconds (in a key we skip).
      {"TOML 1.1 forms",
       "when = 07:32\norganize = {\n  pattern = \"\\e[1m\\x41\",\n  auto_organize_downloads = true,\n}\n",
       [](AppConfig& c) {
         // The \e becomes byte 0x1b and \x41 becomes the letter A, which gives the escape byte,
         // then [1m, then A.
         c.organize.pattern = "\x1b[1mA";
         c.organize.auto_organize_downloads = true;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = load_text(k.text);
    ASSERT_TRUE(r.ok()) << r.error().full();
    AppConfig want = default_config();
    // The expected record is built afresh for each case, so edits from one case cannot leak into
    // the next.
    k.expect(want);
    // NaN would make the record unequal even to itself. Once both volumes are known to be NaN they
    // are set to 0, so that the other settings can still be compared. A case with NaN in another
    // float would need the same treatment here.
    if (std::isnan(want.playback.volume)) {
      EXPECT_TRUE(std::isnan(r->playback.volume));
      r->playback.volume = want.playback.volume = 0;
    }
    EXPECT_EQ(*r, want);
  }
}

// Refused files: the outermost text is always "parsing config file"; the cause names what went wrong.
TEST_F(Reading, RefusedFiles) {
  struct Case {
    // Also serves as the trace label, so a failure shows the input that caused it. Positions in
    // the causes count from 1: in "upload_slots = 70000" fifteen characters come before the
    // number, hence column 16.
    const char* text;
    const char* cause;  // the full cause text must contain this
  } cases[] = {
      {"[soulseek]\nupload_slots = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `soulseek.upload_slots` at line 2 column 16"},
      {"[soulseek]\nupload_slots = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[soulseek]\nupload_slots = 2.5\n", "invalid type: floating point `2.5`, expected u16"},
      {"[soulseek]\ndownload_slots = \"2\"\n", "invalid type: string \"2\", expected u16"},
      {"[soulseek]\nupload_speed_limit_kbps = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[soulseek]\ndownload_speed_limit_kbps = -5\n", "invalid value: integer `-5`, expected u32"},
      {"[soulseek]\nsharing_paused = 0\n", "invalid type: integer `0`, expected a boolean"},
      {"[soulseek]\nusername = 5\n", "invalid type: integer `5`, expected a string"},
      {"[soulseek]\nusername = 1979-05-27\n", "invalid type: datetime, expected a string"},
      {"[soulseek]\nshare_folders = \"/one\"\n", "invalid type: string \"/one\", expected a sequence"},
      {"[soulseek]\nshare_folders = [1]\n",
       "invalid type: integer `1`, expected path string for key `soulseek.share_folders[0]`"},
      {"[soulseek]\nauto_join_rooms = [\"a\", true]\n",
       "invalid type: boolean `true`, expected a string for key `soulseek.auto_join_rooms[1]`"},
      {"[playback]\ngapless = 1\n",
       "invalid type: integer `1`, expected a boolean for key `playback.gapless` at line 2"},
      {"[playback]\ngapless = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"[playback]\nvolume = \"loud\"\n", "invalid type: string \"loud\", expected f32"},
      {"[playback]\nreplaygain_preamp_db = true\n", "invalid type: boolean `true`, expected f64"},
      {"[playback]\neq_bands = 3\n", "invalid type: integer `3`, expected a sequence"},
      {"[playback]\neq_bands = [1, \"a\"]\n",
       "invalid type: string \"a\", expected f32 for key `playback.eq_bands[1]`"},
      {"[organize]\nauto_organize_downloads = \"true\"\n",
       "expected a boolean for key `organize.auto_organize_downloads`"},
      {"[organize]\npattern = []\n", "invalid type: sequence, expected a string"},
      {"music_folders = \"/music\"\n",
       "invalid type: string \"/music\", expected a sequence for key `music_folders`"},
      {"download_dir = 3\n", "expected path string for key `download_dir`"},
      {"lastfm = 5\n", "invalid type: integer `5`, expected struct LastfmConfig"},
      {"organize = \"x\"\n", "expected struct OrganizeConfig"},
      {"playback = true\n", "expected struct PlaybackSettings"},
      {"soulseek = 1.5\n", "expected struct SoulseekConfig"},
      {"slskd = \"x\"\n", "expected struct SlskdSettings"},
      {"external_slskd = 1\n", "expected struct ExternalSlskd"},
      {"[slskd]\nbin_path = 7\n", "invalid type: integer `7`, expected path string for key `slskd.bin_path`"},
      {"[external_slskd]\napi_key = \"k\"\n", "missing field `url`"},
      {"external_slskd = [\"http://x\"]\n",
       "invalid length 1, expected struct ExternalSlskd with 2 elements"},
      {"playback = [1.0, true, false, 0.0, [], 9]\n",
       "invalid length 6, expected struct PlaybackSettings with 5 elements"},
      {"playback = [1.0, 1]\n", "invalid type: integer `1`, expected a boolean for key `playback[1]`"},
      {"[playback]\nvolume = 1.0\nvolume = 2.0\n", "line 3"},
      {"[playback]\n[playback]\n", "line 2"},
      {"music_folders = [\n", "line"},
      {"= 1\n", "line 1"},
  };
  // The array cases mark the limits of positional form: playback may have fewer than its five
  // values but not six, while external_slskd needs both of its two. A wrong type inside such an
  // array is reported by index, as in playback[1].
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = load_text(k.text);
    ASSERT_FALSE(r.ok());
    // message() is the outermost text by itself, while full() also holds the causes behind it,
    // which is why the cause is searched for there.
    EXPECT_EQ(r.error().message(), "parsing config file");
    // A substring is enough, so most cases can leave out the key and position that follow; the
    // syntax errors at the end pin little more than the line.
    EXPECT_NE(r.error().full().find(k.cause), std::string::npos) << r.error().full();
  }
}

TEST_F(Reading, UnreadableFiles) {
  // Not UTF-8: refused before parsing, with the position of the bad byte.
  write_all(root / "latin1.toml", "[soulseek]\nusername = \"Jos\xe9\"\n");
  // The header and its newline take 11 bytes and the text up to the bad byte another 15, so the
  // index is 26, counted from 0. Byte 0xe9 would start a three-byte sequence, but a quote follows,
  // so one byte is reported.
  auto r = load_config(root / "latin1.toml", test_store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "reading config file: invalid utf-8 sequence of 1 bytes from index 26");

  // The first two bytes of a three-byte character, cut off by the closing quote. Twenty bytes come
  // before them, and both count as the invalid sequence, hence 2 bytes from index 20.
  write_all(root / "cut.toml", "organize.pattern = \"\xe6\x97\"");
  r = load_config(root / "cut.toml", test_store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "reading config file: invalid utf-8 sequence of 2 bytes from index 20");

  // A folder with a config file's name: the failure comes from reading, so the outer text differs
  // from that of a parse error. The wording and number are those of Linux.
  std::filesystem::create_directories(root / "dir.toml");
  r = load_config(root / "dir.toml", test_store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "reading config file: Is a directory (os error 21)");

  write_all(root / "plain", "");
  // A plain file stands where a folder is needed. This must not be mistaken for a missing config
  // file, which would quietly yield the defaults.
  r = load_config(root / "plain" / "config.toml", test_store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "reading config file: Not a directory (os error 20)");
}

TEST_F(Reading, UnknownKeysAndCommentsAreGoneAfterASave) {
  // The fixture does not create the data folder, and write_all is about to put a file in it.
  std::filesystem::create_directories(data);
  write_all(file,
            "# my settings\nmystery = 1\n\n[playback] # inline comment\nvolume = 0.5\nshiny = \"yes\"\n"
            "[organize]\npattern = \"p\"\n[weird.table]\nx = [1, 2]\n");
  auto r = load_config(file, test_store());
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The save writes the record, not an edited copy of the old text, so whatever the record has no
  // member for disappears, comments included.
  ASSERT_TRUE(save_config(*r, file, test_store()).ok());
  const std::string text = testing::read_all(file);
  // The search covers the whole text, including default paths under the fixture's folder, so a
  // word added here must not be able to occur in that path.
  for (const char* gone : {"#", "mystery", "shiny", "weird", "x = "}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(text.find("volume = 0.5\n"), std::string::npos);
  EXPECT_NE(text.find("pattern = \"p\"\n"), std::string::npos);
  // The file holds exactly what serialize_config gives for the loaded record, with nothing carried
  // over from the previous contents.
  EXPECT_EQ(*serialize_config(*r), text);
}

}  // namespace
}  // namespace tb::config
