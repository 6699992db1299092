// The metadata commands as the page reaches them: the real `tambrel --serve`, its service addresses
// pointed at the stand-ins by the TAMBREL_*_URL overrides, a scanned library of real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "tb/core/db/database.hpp"
#include "tbtest/web_standin.hpp"

using tb::Json;
using tbtest::Tambrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace web = tbtest::web;

namespace {

const char* kRelease = "0a8e8d55-4b83-4f8a-9732-fbb5ded9f344";
const char* kGroup = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";

// Makes a 0.2 s FLAC tone whose tags the scan will read. The title and path stand in single quotes
// in a shell command, so neither may contain an apostrophe. ASSERT_EQ leaves only this helper when
// ffmpeg fails: the calling test goes on and fails later, at its scan or its counts.
void song(const fs::path& p, const std::string& title, int no) {
  fs::create_directories(p.parent_path());
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=8000:d=0.2' -metadata title='" + title +
      "' -metadata artist='Voz Vav' -metadata album_artist='Voz Vav' -metadata "
      "album='Night Songs' -metadata track=" +
      std::to_string(no) + " -c:a flac '" + p.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The order is the one the command answers in; callers count on it when they take element 0 as
// "Dawn".
Json tracks_of(Tambrel& t, int64_t album) {
  return t.ipc("album_tracks", Json{{"albumId", album}})["value"];
}

TEST(ServeMetadata, MatchApplyCoverAndLyricsThroughTheStandIns) {
  web::Services svc;
  // The release differs from the files in one place only: its second track is "Noon" where the
  // file says "noon". Both tracks still match, so the test expects two matched tracks but a single
  // change. Of the full date only the year, "1999", is expected back.
  svc.musicbrainz.add_release(
      {{"id", kRelease},
       {"title", "Night Songs"},
       {"date", "1999-05-01"},
       {"artist-credit", Json::array({{{"name", "Voz Vav"}, {"joinphrase", ""}}})},
       {"release-group", {{"id", kGroup}}},
       {"media", Json::array({{{"position", 1},
                               {"tracks", Json::array({{{"position", 1}, {"title", "Dawn"}},
                                                       {{"position", 2}, {"title", "Noon"}}})}}})}});
  // The cover is filed under the release group's id, not the release's. The literal is split
  // because a hex escape takes every hex digit that follows: written as one, the `c` of "cover"
  // would join \xE0.
  svc.coverart.add_cover(kGroup, std::string("\xFF\xD8\xFF\xE0", 4) + "cover");
  svc.lrclib.add_lyrics({{"trackName", "Dawn"}, {"artistName", "Voz Vav"}, {"plainLyrics", "first light"}});

  Tambrel::Options o;
  o.env = svc.env();
  Tambrel t(o);
  const fs::path music = fs::path(t.data_home()) / "music";
  song(music / "1.flac", "Dawn", 1);
  song(music / "2.flac", "noon", 2);
  t.listen_events();
  ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
  ASSERT_EQ(t.ipc("scan_library")["ok"], true);
  ASSERT_TRUE(t.wait_event("scan://done", 60s)) << t.stdout_text();
  ASSERT_TRUE(t.wait_event("library://changed", 60s));
  Json albums = t.ipc("list_albums")["value"];
  ASSERT_EQ(albums.size(), 1u) << albums.dump();
  const int64_t album = albums[0]["id"];

  Json match = t.ipc("mb_match_album", Json{{"albumId", album}});
  ASSERT_EQ(match["ok"], true) << match.dump();
  EXPECT_EQ(match["value"]["release_year"], "1999");
  EXPECT_EQ(match["value"]["matched_tracks"], 2);
  ASSERT_EQ(match["value"]["changes"].size(), 1u);

  // The page sends the changes back unchanged; the rows follow once the files are read again.
  Json apply = t.ipc("mb_apply_album", Json{{"changes", match["value"]["changes"]}});
  EXPECT_EQ(apply, (Json{{"ok", true}, {"value", 1}}));
  ASSERT_TRUE(t.wait_nth_event("library://changed", 2, 60s));
  Json titles = Json::array();
  for (const auto& tr : tracks_of(t, album)) titles.push_back(tr["title"]);
  EXPECT_EQ(titles, Json::array({"Dawn", "Noon"}));
  // The only change sent has a track_id and nothing else, so the answer must name the first field
  // found missing and the command it was meant for.
  EXPECT_EQ(t.ipc("mb_apply_album", Json{{"changes", Json::array({{{"track_id", 1}}})}})["error"],
            "invalid args `changes` for command `mb_apply_album`: missing field `local_title`");

  Json cover = t.ipc("mb_lookup_album", Json{{"albumId", album}});
  EXPECT_EQ(cover, (Json{{"ok", true}, {"value", "applied art to 2 tracks"}}));
  ASSERT_TRUE(t.wait_nth_event("library://changed", 3, 60s));
  const fs::path file =
      fs::path(t.data_home()) / "Tambrel" / "artwork" / ("album_" + std::to_string(album) + ".jpg");
  EXPECT_TRUE(fs::exists(file));
  // Both rows name the same file, which is called after the album's id and not after a track.
  for (const auto& tr : tracks_of(t, album)) EXPECT_EQ(tr["art_path"], file.string());

  const int64_t dawn = tracks_of(t, album)[0]["id"];
  EXPECT_EQ(t.ipc("lyrics_fetch", Json{{"trackId", dawn}}), (Json{{"ok", true}, {"value", "first light"}}));
  // Reads the lyrics back after the fetch; the single LRCLIB request counted at the end shows that
  // this call did not ask the service again.
  EXPECT_EQ(t.ipc("lyrics_get", Json{{"trackId", dawn}})["value"], "first light");

  // Every request went to the stand-ins; MusicBrainz saw them at least a second apart.
  auto mb = svc.musicbrainz.requests();
  // Three is the total for the match, the apply and the cover lookup together. That leaves two
  // gaps to check, so the loop starts at 1 and compares each request with the one before it.
  ASSERT_EQ(mb.size(), 3u);
  for (size_t i = 1; i < mb.size(); ++i) EXPECT_GE(mb[i].at - mb[i - 1].at, 1000ms);
  EXPECT_EQ(svc.lrclib.requests().size(), 1u);
}

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A failed organiser move and a failed release match answer their outermost step and log every cause
// once, the dispatcher's line being the only one.
TEST(ServeMetadata, FailuresLogTheirWholeChainOnce) {
  web::Services svc;
  Tambrel::Options o;
  o.env = svc.env();
  Tambrel t(o);
  const fs::path music = fs::path(t.data_home()) / "music";
  song(music / "in/1.flac", "Dawn", 1);
  t.listen_events();
  ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
  ASSERT_EQ(t.ipc("scan_library")["ok"], true);
  ASSERT_TRUE(t.wait_event("scan://done", 60s)) << t.stdout_text();
  const int64_t album = t.ipc("list_albums")["value"][0]["id"];
  const Json plan = t.ipc("organize_preview", Json{{"pattern", "%album%/%title%"}})["value"];
  ASSERT_EQ(plan.size(), 1u) << plan.dump();

  // A second connection to the library the running program uses. The trigger is stored in the
  // database itself, so it also fires on the program's own updates of `path`; its text, "path
  // refused", becomes the innermost cause in the log.
  auto db = tb::db::open_database(t.data_home() + "/Tambrel/library.db");
  ASSERT_TRUE(db) << db.error().full();
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse_path BEFORE UPDATE OF path ON tracks "
               "BEGIN SELECT RAISE(ABORT, 'path refused'); END"));
  EXPECT_EQ(t.ipc("organize_apply", Json{{"changes", plan}}),
            (Json{{"ok", false}, {"error", "updating track path"}}));
  EXPECT_TRUE(fs::exists(music / "in/1.flac"));  // sent back when its row could not follow

  // With the table gone under its old name, the match fails in SQLite with "no such table", which
  // is looked for in the log line below. The album's id had to be fetched before this.
  ASSERT_TRUE(db->exec("ALTER TABLE albums RENAME TO albums_elsewhere"));
  const Json match = t.ipc("mb_match_album", Json{{"albumId", album}});
  ASSERT_EQ(match["ok"], false) << match.dump();
  const std::string answer = match["error"];
  // The chain joins its steps with ": ", so an answer without one holds a single step. The same
  // separator, added to the answer, then tells the log's full chain from the bare answer.
  EXPECT_EQ(answer.find(": "), std::string::npos) << answer;  // the outermost step only

  // The dispatcher writes the line after the answer has gone: wait for it.
  const std::string move_chain = "updating track path: path refused";
  const std::string match_chain = answer + ": ";
  // Waits at most 200 times 50 ms, about 10 s. The match is the later of the two failures, so its
  // line is the one to wait for.
  for (int i = 0; i < 200 && occurrences(t.stdout_text() + t.stderr_text(), match_chain) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  const std::string log = t.stdout_text() + t.stderr_text();
  EXPECT_EQ(occurrences(log, move_chain), 1u) << log;
  EXPECT_EQ(occurrences(log, match_chain), 1u) << log;
  const size_t at = log.find(match_chain);
  ASSERT_NE(at, std::string::npos);
  // Cuts out the one line that holds the chain, so that the cause must stand in it and not
  // elsewhere in the log. Without a closing newline the length is merely too large, and substr
  // stops at the end of the text.
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("no such table"), std::string::npos) << log;
}

// A service that answers 200 and then streams for ever, announces a gigabyte, or trickles without end
// costs a bounded amount of memory: each request stops at its answer limit with "answer too large".
TEST(ServeMetadata, HostileAnswersOfEveryWebServiceStopAtTheirLimit) {
  web::Services svc;
  // The cover lookup needs this release: it leads to the group id, and so to the image request
  // where the Cover Art fault is set.
  svc.musicbrainz.add_release({{"id", kRelease},
                               {"title", "Night Songs"},
                               {"artist-credit", Json::array({{{"name", "Voz Vav"}, {"joinphrase", ""}}})},
                               {"release-group", {{"id", kGroup}}},
                               {"media", Json::array()}});
  svc.coverart.add_cover(kGroup, std::string("\xFF\xD8\xFF\xE0", 4) + "cover");
  tbtest::LastfmStandin lastfm;

  Tambrel::Options o;
  o.env = svc.env();
  o.env["TAMBREL_LASTFM_URL"] = lastfm.url();
  Tambrel t(o);
  const fs::path music = fs::path(t.data_home()) / "music";
  song(music / "1.flac", "Dawn", 1);
  t.listen_events();
  ASSERT_EQ(t.ipc("set_music_folders", Json{{"folders", Json::array({music.string()})}})["ok"], true);
  ASSERT_EQ(t.ipc("scan_library")["ok"], true);
  ASSERT_TRUE(t.wait_event("scan://done", 60s)) << t.stdout_text();
  const int64_t album = t.ipc("list_albums")["value"][0]["id"];
  const int64_t track = tracks_of(t, album)[0]["id"];
  ASSERT_EQ(t.ipc("lastfm_set_api_credentials", Json{{"apiKey", "KEY"}, {"apiSecret", "SECRET"}})["ok"],
            true);

  struct Service {
    const char* name;
    std::function<void(const char* mode)> set;  // "" restores the normal answers
    std::string cmd;
    Json args;
    std::string error;
  };
  auto web_fault = [](web::Standin& s, web::Route r) {
    return [&s, r](const char* mode) {
      const std::string m = mode;
      s.set_fault(r, m == "endless"     ? web::Fault::Endless
                     : m == "oversized" ? web::Fault::Oversized
                     : m == "trickle"   ? web::Fault::Trickle
                                        : web::Fault::None);
    };
  };
  // Each fault sits on one route, so the requests before it succeed and the error names the step
  // that read the answer. The Last.fm text gives its limit in bytes: 8388608 is 8 times 1024 times
  // 1024, or 8 MiB.
  const Service services[] = {
      {"MusicBrainz", web_fault(svc.musicbrainz, web::Route::ReleaseSearch), "mb_match_album",
       Json{{"albumId", album}}, "invalid musicbrainz response: answer too large"},
      {"Cover Art Archive", web_fault(svc.coverart, web::Route::CoverImage), "mb_lookup_album",
       Json{{"albumId", album}}, "reading cover art failed: answer too large"},
      {"LRCLIB", web_fault(svc.lrclib, web::Route::LyricsSearch), "lyrics_fetch", Json{{"trackId", track}},
       "invalid LRCLIB response: answer too large"},
      {"Last.fm", [&lastfm](const char* mode) { lastfm.mode(*mode ? mode : "normal"); }, "lastfm_login",
       Json{{"username", "listener"}, {"password", "x"}},
       "last.fm request failed: answer too large: answer larger than 8388608 bytes"},
  };
  for (const Service& s : services) {
    for (const char* mode : {"endless", "oversized", "trickle"}) {
      s.set(mode);
      const Json answer = t.ipc(s.cmd, s.args);
      EXPECT_EQ(answer, (Json{{"ok", false}, {"error", s.error}})) << s.name << " " << mode;
      const uint64_t peak = tbtest::peak_memory(t.pid());
      // A reading of 0 would slip under the upper bound and prove nothing.
      EXPECT_GT(peak, 0u);
      // 200 shifted left by 20 is 200 MiB, far below the announced gigabyte. One process serves
      // all twelve runs, four services in three modes.
      EXPECT_LT(peak, 200ull << 20) << s.name << " " << mode << ": peak " << (peak >> 20) << " MiB";
    }
    // Normal answers must be back before the next row: the cover lookup, for one, goes through
    // MusicBrainz first.
    s.set("");
  }
}

}  // namespace
