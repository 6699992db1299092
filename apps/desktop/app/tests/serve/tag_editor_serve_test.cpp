// The tag editor as the page reaches it: the real `tambrel --serve`, real FLAC files whose items are
// read back with metaflac, and the re-import seen through `library://changed` and the track list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "harness.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Every Vorbis comment item of the file by key, the values of one key in file order (the writer keeps
// the items, but stores the keys sorted).
std::map<std::string, std::vector<std::string>> items(const fs::path& p) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string text = run("metaflac --export-tags-to=- '" + p.string() + "'");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    out[line.substr(0, eq)].push_back(eq == std::string::npos ? "" : line.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

void tagged_tone(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' -c:a flac '" +
                         p.string() + "'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("metaflac --remove-all-tags --set-tag=TITLE=One --set-tag=TRACKNUMBER=3/12 "
                         "--set-tag=DATE=1999-05-01 --set-tag=ARTIST=Kestrel '--set-tag=ARTIST=Grey Harbour' "
                         "--set-tag=ALBUM=Night --set-tag=GENRE=Jaz '" +
                         p.string() + "'")
                            .c_str()),
            0);
}

class ServeTagEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    music = fs::path(t.data_home()) / "music";
    file = music / "a" / "one.flac";
    tagged_tone(file);
    t.listen_events();
    ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
    ASSERT_EQ(t.ipc("scan_library")["ok"], true);
    ASSERT_TRUE(t.wait_event("scan://done", 60s));
    ASSERT_TRUE(t.wait_nth_event("library://changed", ++changes, 60s));
    id = track()["id"].get<int64_t>();
  }
  Json track() { return t.ipc("all_tracks")["value"][0]; }
  // Saves, expects null at once, then waits for the re-import's event; its payload.
  Json save(const Json& fields) {
    EXPECT_EQ(t.ipc("tag_editor_save", {{"trackId", id}, {"fields", fields}}),
              (Json{{"ok", true}, {"value", nullptr}}))
        << fields.dump();
    auto ev = t.wait_nth_event("library://changed", ++changes, 60s);
    EXPECT_TRUE(ev) << fields.dump();
    return ev ? Json::parse(ev->data, nullptr, false) : Json();
  }
  Tambrel t;
  fs::path music, file;
  int64_t id = 0;
  size_t changes = 0;
};

TEST_F(ServeTagEditor, LoadAnswersTheFileAsItIsNow) {
  Json r = t.ipc("tag_editor_load", {{"trackId", id}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& m = r["value"];
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path",          "title",         "artist",        "album",       "album_artist",
                      "track_no",      "disc_no",       "duration_ms",   "sample_rate", "bit_depth",
                      "channels",      "bitrate_kbps",  "format",        "year",        "genre",
                      "art",           "art_mime",      "file_size",     "mtime",       "rg_track_gain",
                      "rg_track_peak", "rg_album_gain", "rg_album_peak", "sort_artist", "sort_album_artist",
                      "sort_album"}));
  EXPECT_EQ(m["path"], file.string());
  EXPECT_EQ(m["title"], "One");
  EXPECT_EQ(m["track_no"], 3);
  EXPECT_EQ(m["year"], 1999);
  EXPECT_EQ(m["format"], "FLAC");
  EXPECT_EQ(m["art"], nullptr);
  EXPECT_EQ(m["art_mime"], nullptr);
  EXPECT_EQ(m["file_size"], fs::file_size(file));

  EXPECT_EQ(t.ipc("tag_editor_load", {{"trackId", 999999}}),
            (Json{{"ok", false}, {"error", "track not found"}}));
  EXPECT_EQ(t.ipc("tag_editor_save", {{"trackId", 999999}, {"fields", {{"genre", "x"}}}}),
            (Json{{"ok", false}, {"error", "track not found"}}));
  EXPECT_EQ(t.ipc("tag_editor_save", {{"trackId", id}, {"fields", {{"track_no", "3"}}}})["ok"], false);
  EXPECT_EQ(t.ipc("tag_editor_save", {{"trackId", id}, {"fields", {{"year", -1}}}})["ok"], false);
}

// A genre fix leaves every other item byte for byte: sent alone, or sent with the other six fields at
// the values the editor loaded (which read as "3", "1999" and the first artist).
TEST_F(ServeTagEditor, ASaveWritesOnlyWhatChanged) {
  const std::map<std::string, std::vector<std::string>> kept = {{"TITLE", {"One"}},
                                                                {"TRACKNUMBER", {"3/12"}},
                                                                {"DATE", {"1999-05-01"}},
                                                                {"ARTIST", {"Kestrel", "Grey Harbour"}},
                                                                {"ALBUM", {"Night"}}};
  const Json loaded = t.ipc("tag_editor_load", {{"trackId", id}})["value"];
  struct Case {
    Json fields;
    std::string genre;
  };
  const std::vector<Case> cases = {
      {{{"genre", "Jazz"}}, "Jazz"},
      {{{"title", loaded["title"]},
        {"artist", loaded["artist"]},
        {"album", loaded["album"]},
        {"album_artist", nullptr},
        {"track_no", loaded["track_no"]},
        {"year", loaded["year"]},
        {"genre", "Jazz Fusion"}},
       "Jazz Fusion"},
  };
  for (const auto& c : cases) {
    // The event carries the row as it now stands, so a page shows it without reading its list again.
    const Json sent = save(c.fields);
    EXPECT_EQ(sent, (Json{{"tracks", Json::array({track()})}}));
    auto want = kept;
    want["GENRE"] = {c.genre};
    EXPECT_EQ(items(file), want) << c.fields.dump();
    EXPECT_EQ(track()["genre"], c.genre);
    EXPECT_EQ(track()["track_no"], 3);
  }
}

// A tag item would keep only the text before a NUL, so a save holding one is refused by the field's key
// before anything is written: the file keeps its bytes and its time, the folder gets no copy, and the
// row stays the scan's.
TEST_F(ServeTagEditor, ATextWithANulIsRefusedByItsFieldAndNothingIsWritten) {
  const std::string nul = std::string("Jazz") + '\0' + "Funk";
  const std::string before = tbtest::read_file(file.string());
  const auto mtime = fs::last_write_time(file);
  const Json row = track();
  struct Case {
    Json fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"title", nul}}, "title contains a NUL character"},
      {{{"artist", nul}}, "artist contains a NUL character"},
      {{{"album", nul}}, "album contains a NUL character"},
      {{{"album_artist", nul}}, "album_artist contains a NUL character"},
      {{{"genre", nul}}, "genre contains a NUL character"},
      // All seven as the editor sends them: the sound fields before the bad one are not written either.
      {{{"title", "New"},
        {"artist", "X"},
        {"album", "Y"},
        {"album_artist", nullptr},
        {"track_no", 4},
        {"year", 2001},
        {"genre", nul}},
       "genre contains a NUL character"},
      {{{"genre", std::string(1, '\0')}}, "genre contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(t.ipc("tag_editor_save", {{"trackId", id}, {"fields", c.fields}}),
              (Json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(tbtest::read_file(file.string()), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"one.flac"});
  }
  EXPECT_EQ(track(), row);
  // The same save without the NUL goes through.
  save({{"genre", "Jazz Funk"}});
  EXPECT_EQ(items(file)["GENRE"], std::vector<std::string>{"Jazz Funk"});
  EXPECT_EQ(track()["genre"], "Jazz Funk");
}

TEST_F(ServeTagEditor, TwoQuickSavesOfSameLengthTitlesReachTheLibrary) {
  save({{"title", "Take A"}});
  EXPECT_EQ(track()["title"], "Take A");
  const auto size = fs::file_size(file);
  save({{"title", "Take B"}});
  ASSERT_EQ(fs::file_size(file), size);
  EXPECT_EQ(track()["title"], "Take B");
}

TEST_F(ServeTagEditor, AMissingOrReadOnlyFileFailsAndStaysUntouched) {
  const std::string before = tbtest::read_file(file.string());
  if (std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0) {
    Json r = t.ipc("tag_editor_save", {{"trackId", id}, {"fields", {{"genre", "Rock"}}}});
    std::system(("chattr -i '" + file.string() + "'").c_str());
    ASSERT_EQ(r["ok"], false);
    EXPECT_EQ(
        r["error"].get<std::string>().rfind("writing tags: opening " + file.string() + " for writing: ", 0),
        0u)
        << r.dump();
    EXPECT_EQ(tbtest::read_file(file.string()), before);
  }
  fs::remove(file);
  Json load = t.ipc("tag_editor_load", {{"trackId", id}});
  EXPECT_EQ(load["error"].get<std::string>().rfind("reading tags: opening " + file.string(), 0), 0u)
      << load.dump();
  Json save = t.ipc("tag_editor_save", {{"trackId", id}, {"fields", {{"genre", "Rock"}}}});
  EXPECT_EQ(
      save["error"].get<std::string>().rfind("writing tags: opening " + file.string() + " for writing: ", 0),
      0u)
      << save.dump();
  EXPECT_FALSE(fs::exists(file));
  // No re-import was started, so the row is still the scan's.
  EXPECT_EQ(track()["genre"], "Jaz");
}

}  // namespace
