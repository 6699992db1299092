// The lookups against the stand-in services: what goes over the wire, what the library gets, and every
// answer text for the ways a service or the network fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lookup_fixture.hpp"
#include "tb/app/metadata/cover_art.hpp"
#include "tb/app/metadata/lyrics.hpp"
#include "tb/app/metadata/release_match.hpp"

using namespace tb;
using namespace tb::app;
using tbtest::kGroupId;
using tbtest::kReleaseId;
using tbtest::T;
namespace web = tbtest::web;
namespace fs = std::filesystem;

namespace {

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF picture bytes";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Match : public tbtest::LookupTest {};

TEST_F(Match, SendsTheSearchThenTheLookupWithTheUserAgent) {
  const int64_t id = album("Night Songs", "Voz Vav");
  // The last value is the track number, which pairs this row with the release track at the same
  // position.
  lib.add({"/m/1.flac", "Dawn", std::string("Voz Vav"), std::string("Night Songs"), {}, {}, {}, 1});
  lib.add({"/m/2.flac", "noon", std::string("Voz Vav"), std::string("Night Songs"), {}, {}, {}, 2});
  svc.musicbrainz.add_release(release(kReleaseId, "Night Songs", "Voz Vav", {"Dawn", "Noon"}));

  // The process's own gate: the lookup follows the search a second later at the earliest.
  auto w = web();
  w.mb_gate = &musicbrainz_gate();
  auto r = match_album_release(lib.state(), w, id);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Both tracks pair up, so matched_tracks is 2, but "Dawn" already agrees with the release and
  // gives no change. "noon" differs from "Noon" by case alone, and that is enough for one. The
  // year is the front of the date 2001-02-03.
  EXPECT_EQ(json::dump(to_json(*r)),
            R"({"release_title":"Night Songs","release_artist":"Voz Vav","release_year":"2001","changes":[)"
            R"({"track_id":2,"local_title":"noon","suggested_title":"Noon","local_artist":"Voz Vav",)"
            R"("suggested_artist":"Voz Vav"}],"matched_tracks":2,"total_tracks":2})");

  auto reqs = svc.musicbrainz.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/ws/2/release?query=release%3A%22Night+Songs%22+AND+artist%3A%22Voz+Vav%22&fmt=json&limit=5");
  // The plus in the inc value is a literal character and so goes out as %2B, while the plus signs
  // in the search above stand for spaces.
  EXPECT_EQ(reqs[1].target,
            std::string("/ws/2/release/") + kReleaseId + "?inc=recordings%2Bartist-credits&fmt=json");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.header("User-Agent"), std::optional<std::string>(std::string(kLookupUserAgent)));
    EXPECT_EQ(q.header("Accept"), std::optional<std::string>("*/*"));
  }
  EXPECT_TRUE(kLookupUserAgent.starts_with("Tambrel/0.1 ("));
  // This holds because of the process's own gate set above; the fixture's quick gate has a spacing
  // of 0 ms and would let the lookup follow at once.
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1000));
}

// A quote or backslash in a name gets a backslash in front before the text is form encoded. So a
// quote arrives as %5C%22 and a backslash as %5C%5C, and the phrase does not end early.
TEST_F(Match, QuotesAndBackslashesInNamesStillFindTheRelease) {
  const int64_t id = album("Say \"Hi\"", "AC\\DC");
  lib.add({"/m/1.flac", "One", std::string("AC\\DC"), std::string("Say \"Hi\""), {}, {}, {}, 1});
  svc.musicbrainz.add_release(release(kReleaseId, "Say \"Hi\"", "AC\\DC", {"One"}));
  auto r = match_album_release(lib.state(), web(), id);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->matched_tracks, 1u);
  EXPECT_EQ(
      svc.musicbrainz.requests()[0].target,
      "/ws/2/"
      "release?query=release%3A%22Say+%5C%22Hi%5C%22%22+AND+artist%3A%22AC%5C%5CDC%22&fmt=json&limit=5");
}

// Three local tracks belong to albums titled "Greatest Hits", one by Queen and two by ABBA.
// Choosing tracks by album title alone would give a total of 3 here instead of 1.
TEST_F(Match, SameTitledAlbumOfAnotherArtistIsLeftOut) {
  const int64_t queen = album("Greatest Hits", "Queen");
  album("Greatest Hits", "ABBA");
  lib.add(
      {"/q/1.flac", "bohemian rhapsody", std::string("Queen"), std::string("Greatest Hits"), {}, {}, {}, 1});
  lib.add({"/a/1.flac", "Waterloo", std::string("ABBA"), std::string("Greatest Hits"), {}, {}, {}, 1});
  lib.add({"/a/2.flac", "SOS", std::string("ABBA"), std::string("Greatest Hits"), {}, {}, {}, 2});
  svc.musicbrainz.add_release(
      release(kReleaseId, "Greatest Hits", "Queen", {"Bohemian Rhapsody", "Another One"}));
  auto r = match_album_release(lib.state(), web(), queen);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The total counts local tracks, not release tracks: the release also has "Another One", which
  // has no local partner and is not counted.
  EXPECT_EQ(r->total_tracks, 1u);
  EXPECT_EQ(r->matched_tracks, 1u);
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].local_title, "bohemian rhapsody");
}

// The checks run in order: the album must exist, it must have tracks, and then the search must
// find a release. The request counts show at which of these steps a call ended.
TEST_F(Match, LibraryFailuresComeBeforeAnyRequest) {
  const int64_t empty = album("Nothing", "Nobody");
  EXPECT_EQ(match_album_release(lib.state(), web(), 999).error().full(), "album not found");
  EXPECT_EQ(match_album_release(lib.state(), web(), empty).error().full(), "album has no tracks");
  lib.add({"/m/1.flac", "x", std::string("Nobody"), std::string("Nothing")});
  EXPECT_EQ(match_album_release(lib.state(), web(), empty).error().full(),
            "no matching release on MusicBrainz");
  // The single request is the search of the third call; the two calls before it ended inside the
  // library.
  EXPECT_EQ(svc.musicbrainz.requests().size(), 1u);
  // An id that is not of the MusicBrainz form never reaches a path.
  svc.musicbrainz.add_release(release("../../admin", "Nothing", "Nobody", {"x"}));
  EXPECT_EQ(match_album_release(lib.state(), web(), empty).error().full(),
            "no matching release on MusicBrainz");
  // One more request, the new search. A lookup with the malformed id would have made it three.
  EXPECT_EQ(svc.musicbrainz.requests().size(), 2u);
}

class Cover : public tbtest::LookupTest {
 protected:
  // This only names the directory. A test that needs it to exist beforehand creates it itself.
  fs::path art() { return lib.dir() / "artwork"; }
  // Reads the column straight from the albums table. "<no row>" and "NULL" keep a missing album
  // apart from an album without art, and neither can be mistaken for a stored path. The connection
  // stays locked until the statement is done, as the statement runs on it.
  std::string album_art(int64_t id) {
    auto conn = lib.state().db.lock();
    auto st = conn->prepare("SELECT art_path FROM albums WHERE id = ?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, id).ok());
    auto row = st->step();
    if (!row.ok() || !*row) return "<no row>";
    auto v = st->row().opt_text(0);
    return v.ok() && *v ? **v : "NULL";
  }
};

// Two albums share a title, so the picture must follow title and artist together.
TEST_F(Cover, StoresThePictureOnTheChosenAlbumAndItsOwnTracksOnly) {
  const int64_t queen = album("Greatest Hits", "Queen");
  const int64_t abba = album("Greatest Hits", "ABBA");
  lib.add({"/q/1.flac", "A", std::string("Queen"), std::string("Greatest Hits")});
  // The track artist is Brian, but the fifth value names Queen, and that ties the track to Queen's
  // album. It is the second of the "2 tracks" in the answer.
  lib.add({"/q/2.flac", "B", std::string("Brian"), std::string("Greatest Hits"), std::string("Queen")});
  lib.add({"/a/1.flac", "C", std::string("ABBA"), std::string("Greatest Hits")});
  svc.musicbrainz.add_release(release(kReleaseId, "Greatest Hits", "Queen", {"A"}));
  svc.coverart.add_cover(kGroupId, kJpeg);
  fs::create_directories(art());
  // A file already stands under the target name, so the comparison with kJpeg below also shows
  // that old contents are replaced. The temporary stream closes at the end of the statement,
  // before the lookup runs.
  std::ofstream(art() / ("album_" + std::to_string(queen) + ".jpg")) << "older picture";

  auto r = lookup_album_cover(lib.state(), web(), art(), queen);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, "applied art to 2 tracks");
  const fs::path file = art() / ("album_" + std::to_string(queen) + ".jpg");
  EXPECT_EQ(read_all(file), kJpeg);

  EXPECT_EQ(album_art(queen), file.string());
  EXPECT_EQ(album_art(abba), "NULL");
  // The third track is ABBA's. Its art_path stays null although its album has the same title.
  EXPECT_EQ(lib.field(lib.call("all_tracks"), "art_path"),
            (std::vector<std::string>{file.string(), file.string(), "null"}));

  auto mb = svc.musicbrainz.requests();
  // The cover is fetched by release-group id, so one group search is enough and no release lookup
  // follows.
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(
      mb[0].target,
      "/ws/2/release-group?query=release%3A%22Greatest+Hits%22+AND+artist%3A%22Queen%22&fmt=json&limit=3");
  auto caa = svc.coverart.requests();
  ASSERT_EQ(caa.size(), 2u);  // front-500, then the image it redirects to
  EXPECT_EQ(caa[0].target, std::string("/release-group/") + kGroupId + "/front-500");
  for (const auto& q : caa)
    EXPECT_EQ(q.header("User-Agent"), std::optional<std::string>(std::string(kLookupUserAgent)));

  // A second lookup fetches and stores again.
  EXPECT_EQ(lookup_album_cover(lib.state(), web(), art(), queen).value(), "applied art to 2 tracks");
  // Each lookup costs two cover requests, front-500 and the image behind it. Four after the second
  // call means that nothing was answered from the file already stored.
  EXPECT_EQ(svc.coverart.requests().size(), 4u);
}

// Faults sit either on the front-cover address or on the image it redirects to, so both hops are
// covered. A 404 is reported by its status, while an HTML page with status 200 and an empty 204
// pass as successes and are turned down because of their content.
TEST_F(Cover, WhatIsNotAPictureIsNeverStored) {
  const int64_t id = album("Night Songs", "Voz Vav");
  lib.add({"/m/1.flac", "A", std::string("Voz Vav"), std::string("Night Songs")});
  svc.musicbrainz.add_release(release(kReleaseId, "Night Songs", "Voz Vav", {"A"}));
  svc.coverart.add_cover(kGroupId, kJpeg);
  const std::string front = svc.coverart.url() + "/release-group/" + kGroupId + "/front-500";
  struct Case {
    web::Route route;
    web::Fault fault;
    std::string error;
  } cases[] = {
      {web::Route::FrontCover, web::Fault::Status404,
       "no cover art on the Cover Art Archive (status 404 Not Found)"},
      {web::Route::FrontCover, web::Fault::Html200, "reading cover art failed: the answer is not an image"},
      {web::Route::CoverImage, web::Fault::NotImage, "reading cover art failed: the answer is not an image"},
      {web::Route::FrontCover, web::Fault::Empty204, "reading cover art failed: the answer is not an image"},
      {web::Route::CoverImage, web::Fault::Huge, "reading cover art failed: answer too large"},
  };
  for (const auto& c : cases) {
    svc.coverart.set_fault(c.route, c.fault);
    auto r = lookup_album_cover(lib.state(), web(), art(), id);
    // The fault is taken off before the ASSERT below can leave the test, and before the next row
    // puts its own on.
    svc.coverart.set_fault(c.route, web::Fault::None);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
    // No file may exist under the album's name after a failure, also when the answer was refused
    // for its size.
    EXPECT_FALSE(fs::exists(art() / ("album_" + std::to_string(id) + ".jpg"))) << c.error;
  }
  // The track row got no path either, in any of the five cases.
  EXPECT_EQ(lib.field(lib.call("all_tracks"), "art_path"), (std::vector<std::string>{"null"}));
}

// The one track has the right album title but belongs to Queen, so ABBA's album counts as empty.
// Id 404 is simply an id with no row. Both calls end before the network is used.
TEST_F(Cover, AnAlbumWithoutTracksAsksNothing) {
  const int64_t id = album("Greatest Hits", "ABBA");
  lib.add({"/q/1.flac", "A", std::string("Queen"), std::string("Greatest Hits")});
  EXPECT_EQ(lookup_album_cover(lib.state(), web(), art(), id).error().full(), "album has no tracks");
  EXPECT_EQ(lookup_album_cover(lib.state(), web(), art(), 404).error().full(), "album not found");
  EXPECT_TRUE(svc.musicbrainz.requests().empty());
}

class Lyrics : public tbtest::LookupTest {};

TEST_F(Lyrics, SearchesWithoutUserAgentStoresAndKeepsWhatWasThere) {
  const int64_t dont = lib.add({"/m/1.flac", "Don't Stop", std::string("Voz Vav")});
  // This track has no artist. The statement at the end plants lyrics in the row, so that the test
  // can tell whether a search without a result wipes them.
  const int64_t solo = lib.add({"/m/2.flac",
                                "Alone",
                                {},
                                {},
                                {},
                                {},
                                {},
                                {},
                                {},
                                "MP3",
                                "UPDATE tracks SET lyrics = 'kept' WHERE id = ?1"});
  // The result carries both kinds of lyrics, and the plain text is the one returned and stored.
  svc.lrclib.add_lyrics({{"trackName", "Don't Stop"},
                         {"artistName", "Voz Vav"},
                         {"plainLyrics", "la la"},
                         {"syncedLyrics", "[00:01.00] la la"}});

  auto r = fetch_lyrics(lib.state(), web(), dont);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, std::optional<std::string>("la la"));
  EXPECT_EQ(lib.call("lyrics_get", Json{{"trackId", dont}}).value, "la la");

  auto none = fetch_lyrics(lib.state(), web(), solo);
  ASSERT_TRUE(none.ok()) << none.error().full();
  // Finding nothing is a success with no value, not an error, and the lyrics already in the row
  // stay.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(lib.call("lyrics_get", Json{{"trackId", solo}}).value, "kept");

  auto reqs = svc.lrclib.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Spaces are sent as %20 here, not as the plus sign the MusicBrainz queries use. A track without
  // an artist still sends the artist_name parameter, with an empty value.
  EXPECT_EQ(reqs[0].target, "/api/search?track_name=Don%27t%20Stop&artist_name=Voz%20Vav");
  EXPECT_EQ(reqs[1].target, "/api/search?track_name=Alone&artist_name=");
  for (const auto& q : reqs) {
    // The MusicBrainz and cover requests carry kLookupUserAgent; the lyrics search sends no such
    // header at all.
    EXPECT_EQ(q.header("User-Agent"), std::nullopt);
    EXPECT_EQ(q.header("Accept"), std::optional<std::string>("*/*"));
  }

  EXPECT_EQ(fetch_lyrics(lib.state(), web(), 999).error().full(), "track not found");
  // The unknown track was refused in the library, so the count is still the two searches from
  // above.
  EXPECT_EQ(svc.lrclib.requests().size(), 2u);
}

TEST_F(Lyrics, AnAnswerThatIsNotAListGivesNothing) {
  const int64_t id = lib.add({"/m/1.flac", "T", std::string("A")});
  // The body is valid JSON and even has a plainLyrics key, but it is an object and not an array.
  // That gives an empty success, whereas a body that does not parse gives an error, as the failure
  // table below shows.
  svc.lrclib.answer(web::Route::LyricsSearch, 200, "application/json", R"({"plainLyrics":"x"})");
  EXPECT_EQ(fetch_lyrics(lib.state(), web(), id).value(), std::nullopt);
}

// Every failure text of the three services against the stand-ins' failure modes.
class Failures : public tbtest::LookupTest {};

TEST_F(Failures, EveryAnswerTextAgainstEveryFailureMode) {
  const int64_t album_id = album("Night Songs", "Voz Vav");
  const int64_t track =
      lib.add({"/m/1.flac", "Dawn", std::string("Voz Vav"), std::string("Night Songs"), {}, {}, {}, 1});
  svc.musicbrainz.add_release(release(kReleaseId, "Night Songs", "Voz Vav", {"Dawn"}));
  svc.coverart.add_cover(kGroupId, kJpeg);
  svc.lrclib.add_lyrics({{"trackName", "Dawn"}, {"artistName", "Voz Vav"}, {"plainLyrics", "words"}});

  const std::string mb = svc.musicbrainz.url(), caa = svc.coverart.url(), lrc = svc.lrclib.url();
  const std::string search =
      mb + "/ws/2/release?query=release%3A%22Night+Songs%22+AND+artist%3A%22Voz+Vav%22&fmt=json&limit=5";
  const std::string lookup = mb + "/ws/2/release/" + kReleaseId + "?inc=recordings%2Bartist-credits&fmt=json";
  const std::string groups =
      mb +
      "/ws/2/release-group?query=release%3A%22Night+Songs%22+AND+artist%3A%22Voz+Vav%22&fmt=json&limit=3";
  const std::string front = caa + "/release-group/" + kGroupId + "/front-500";
  // The front cover redirects to this address. A failure on that second hop names this address and
  // not the one first asked for.
  const std::string image = caa + "/images/" + kGroupId + "-500.jpg";
  const std::string lyrics = lrc + "/api/search?track_name=Dawn&artist_name=Voz%20Vav";

  enum Cmd { MatchCmd, CoverCmd, LyricsCmd };
  struct Case {
    Cmd cmd;
    // Points into the fixture's svc, which outlives the table.
    web::Standin* server;
    web::Route route;
    web::Fault fault;
    std::string want;  // "" for success
  };
  // The texts follow the stage that failed. Html200 and Empty204 pass the status check and fail in
  // decoding, Close and Slow give the same sending error, and Truncated fails while the body is
  // read. A plain Redirect is followed and wants success, but a RedirectLoop is an error. Rows on
  // ReleaseLookup need the search before it to succeed, and their texts say "musicbrainz release".
  const std::vector<Case> cases = {
      // release search
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Status503,
       "musicbrainz returned HTTP status server error (503 Service Unavailable) for url (" + search + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Status404,
       "musicbrainz returned HTTP status client error (404 Not Found) for url (" + search + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Html200,
       "invalid musicbrainz response: error decoding response body"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Empty204,
       "invalid musicbrainz response: error decoding response body"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Redirect, ""},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::RedirectLoop,
       "musicbrainz request failed: error following redirect for url (" + search + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Close,
       "musicbrainz request failed: error sending request for url (" + search + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Slow,
       "musicbrainz request failed: error sending request for url (" + search + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseSearch, web::Fault::Truncated,
       "invalid musicbrainz response: request or response body error"},
      // release lookup
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Status503,
       "musicbrainz release returned HTTP status server error (503 Service Unavailable) for url (" + lookup +
           ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Html200,
       "invalid musicbrainz release: error decoding response body"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Empty204,
       "invalid musicbrainz release: error decoding response body"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Redirect, ""},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Close,
       "musicbrainz release request failed: error sending request for url (" + lookup + ")"},
      {MatchCmd, &svc.musicbrainz, web::Route::ReleaseLookup, web::Fault::Slow,
       "musicbrainz release request failed: error sending request for url (" + lookup + ")"},
      // release-group search
      {CoverCmd, &svc.musicbrainz, web::Route::GroupSearch, web::Fault::Status503,
       "musicbrainz returned HTTP status server error (503 Service Unavailable) for url (" + groups + ")"},
      {CoverCmd, &svc.musicbrainz, web::Route::GroupSearch, web::Fault::Html200,
       "invalid musicbrainz response: error decoding response body"},
      {CoverCmd, &svc.musicbrainz, web::Route::GroupSearch, web::Fault::Close,
       "musicbrainz request failed: error sending request for url (" + groups + ")"},
      {CoverCmd, &svc.musicbrainz, web::Route::GroupSearch, web::Fault::Slow,
       "musicbrainz request failed: error sending request for url (" + groups + ")"},
      // front cover
      {CoverCmd, &svc.coverart, web::Route::FrontCover, web::Fault::Status503,
       "no cover art on the Cover Art Archive (status 503 Service Unavailable)"},
      {CoverCmd, &svc.coverart, web::Route::FrontCover, web::Fault::Status404,
       "no cover art on the Cover Art Archive (status 404 Not Found)"},
      {CoverCmd, &svc.coverart, web::Route::FrontCover, web::Fault::Redirect, ""},
      {CoverCmd, &svc.coverart, web::Route::FrontCover, web::Fault::RedirectLoop,
       "cover art request failed: error following redirect for url (" + front + ")"},
      {CoverCmd, &svc.coverart, web::Route::FrontCover, web::Fault::Close,
       "cover art request failed: error sending request for url (" + front + ")"},
      {CoverCmd, &svc.coverart, web::Route::CoverImage, web::Fault::Close,
       "cover art request failed: error sending request for url (" + image + ")"},
      {CoverCmd, &svc.coverart, web::Route::CoverImage, web::Fault::Slow,
       "cover art request failed: error sending request for url (" + image + ")"},
      {CoverCmd, &svc.coverart, web::Route::CoverImage, web::Fault::Truncated,
       "reading cover art failed: request or response body error"},
      // lyrics
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Status503,
       "LRCLIB returned 503 Service Unavailable"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Status404,
       "LRCLIB returned 404 Not Found"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Html200,
       "invalid LRCLIB response: error decoding response body"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Empty204,
       "invalid LRCLIB response: error decoding response body"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Redirect, ""},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::RedirectLoop,
       "lyrics request failed: error following redirect for url (" + lyrics + ")"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Close,
       "lyrics request failed: error sending request for url (" + lyrics + ")"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Slow,
       "lyrics request failed: error sending request for url (" + lyrics + ")"},
      {LyricsCmd, &svc.lrclib, web::Route::LyricsSearch, web::Fault::Truncated,
       "invalid LRCLIB response: request or response body error"},
  };

  // A slow answer runs into the time limit. It is short so that the table stays quick, yet long enough
  // that the answers before the slow one never reach it on a loaded machine.
  auto w = web();
  w.total_timeout = std::chrono::milliseconds(2000);
  const fs::path art = lib.dir() / "artwork";
  for (const auto& c : cases) {
    // The command may pass through other routes and servers first; those keep answering normally.
    // A cover row with a fault on the image, for example, still needs the group search and the
    // front cover to work.
    c.server->set_fault(c.route, c.fault);
    std::string got;
    if (c.cmd == MatchCmd) {
      auto r = match_album_release(lib.state(), w, album_id);
      // Success becomes "", so a row that wants an error fails if the command unexpectedly
      // succeeds.
      got = r.ok() ? "" : r.error().full();
    } else if (c.cmd == CoverCmd) {
      auto r = lookup_album_cover(lib.state(), w, art, album_id);
      got = r.ok() ? "" : r.error().full();
    } else {
      auto r = fetch_lyrics(lib.state(), w, track);
      got = r.ok() ? "" : r.error().full();
      // An empty success would also give "". The lyrics are compared as well, so that the Redirect
      // row passes only if the words really came through.
      if (r.ok()) {
        EXPECT_EQ(*r, std::optional<std::string>("words"));
      }
    }
    // Without this reset the fault would leak into later rows: one left on ReleaseSearch would
    // stop the ReleaseLookup rows at the search.
    c.server->set_fault(c.route, web::Fault::None);
    // EXPECT lets the rest of the table run after a mismatch. The route and fault are printed as
    // their enum numbers.
    EXPECT_EQ(got, c.want) << "route " << int(c.route) << " fault " << int(c.fault);
  }

  // An address that cannot be parsed, and a service that is not there at all.
  w.musicbrainz = "http://[broken";
  // The address fails before a request can be built, so this text quotes no address, unlike the
  // sending errors.
  EXPECT_EQ(match_album_release(lib.state(), w, album_id).error().full(),
            "musicbrainz request failed: builder error");
  w.lrclib = "http://127.0.0.1:1";
  EXPECT_EQ(
      fetch_lyrics(lib.state(), w, track).error().full(),
      "lyrics request failed: error sending request for url (http://127.0.0.1:1/api/search?track_name=Dawn"
      "&artist_name=Voz%20Vav)");
  // By now the calls that ran into the time limit have returned. Each of the three servers had at
  // least one Slow row.
  svc.musicbrainz.release_slow();
  svc.coverart.release_slow();
  svc.lrclib.release_slow();
}

}  // namespace
