// The pure parts of the lookups: the two query encodings, the search phrase, the id check, the artist
// credit, the pairing of local tracks with a release's tracks, and the choice of lyrics.
#include <gtest/gtest.h>

#include "tb/app/metadata/lyrics.hpp"
#include "tb/app/metadata/release_match.hpp"

using namespace tb;
using namespace tb::app;

namespace {

// Checks the lookup helpers on strings and JSON held in memory, with no database, files or
// network. The encoding tests cover the texts that go into request addresses, and the id test
// covers what may be put into a path. The pairing tests build local tracks and a release, run
// pair_with_release and compare the proposed changes in a compact text form. The rest cover
// reading change records back from JSON and choosing lyrics from a search answer.
TEST(LookupEncoding, FormAndPercentEncodingsDiffer) {
  // The two encodings differ in three characters: the form one writes a space as +, keeps * and
  // encodes ~, while the percent one writes %20, encodes * and keeps ~. Text outside ASCII is
  // encoded byte by byte, so an accented letter of two UTF-8 bytes becomes two escapes.
  struct Case {
    std::string in, form, percent;
  } cases[] = {
      {"Night Songs", "Night+Songs", "Night%20Songs"},
      {"Don't Stop", "Don%27t+Stop", "Don%27t%20Stop"},
      {"recordings+artist-credits", "recordings%2Bartist-credits", "recordings%2Bartist-credits"},
      {"a*b~c._-", "a*b%7Ec._-", "a%2Ab~c._-"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"release:\"x\"&y=z/?#", "release%3A%22x%22%26y%3Dz%2F%3F%23", "release%3A%22x%22%26y%3Dz%2F%3F%23"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_encode(c.in), c.form) << c.in;
    EXPECT_EQ(percent_encode(c.in), c.percent) << c.in;
  }
}

TEST(LookupEncoding, SearchTextsAndQueryStrings) {
  EXPECT_EQ(
      form_query({{"query", release_search_text("Night Songs", "Voz Vav")}, {"fmt", "json"}, {"limit", "5"}}),
      "query=release%3A%22Night+Songs%22+AND+artist%3A%22Voz+Vav%22&fmt=json&limit=5");
  // The plus belongs to the value, so it has to be escaped; left bare it would read as a space.
  EXPECT_EQ(form_query({{"inc", "recordings+artist-credits"}, {"fmt", "json"}}),
            "inc=recordings%2Bartist-credits&fmt=json");
  // Quotes and backslashes stay inside their phrase.
  EXPECT_EQ(release_search_text("Say \"Hi\"", "AC\\DC"), R"(release:"Say \"Hi\"" AND artist:"AC\\DC")");
  // An empty artist still gives an artist clause, with an empty phrase.
  EXPECT_EQ(release_search_text("T", ""), R"(release:"T" AND artist:"")");
  WebServices web;
  web.lrclib = "http://x";
  EXPECT_EQ(lyrics_search_url(web, "Don't Stop", "Voz Vav"),
            "http://x/api/search?track_name=Don%27t%20Stop&artist_name=Voz%20Vav");
  EXPECT_EQ(lyrics_search_url(web, "T", ""), "http://x/api/search?track_name=T&artist_name=");
}

TEST(LookupEncoding, OnlyTheMusicBrainzIdFormIsTaken) {
  // Hex digits of either case pass. The refused ids include one of 35 characters, one of 37, and
  // two of the right length with a wrong character: an x where a hyphen belongs, and a ? among the
  // digits.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0a8e8d55-4b83-4f8a-9732-fbb5ded9f344", true},  {"0A8E8D55-4B83-4F8A-9732-FBB5DED9F344", true},
      {"0a8e8d55-4b83-4f8a-9732-fbb5ded9f34", false},  {"0a8e8d55-4b83-4f8a-9732-fbb5ded9f3444", false},
      {"0a8e8d55x4b83-4f8a-9732-fbb5ded9f344", false}, {"../../../../admin/x-4f8a-9732-fbb5ded9", false},
      {"0a8e8d55-4b83-4f8a-9732-fbb5ded9f3?4", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mbid(c.id), c.ok) << c.id;
}

TEST(ArtistCredit, NamesJoinedByTheirJoinPhrases) {
  // The entry's own name comes before the name inside artist. A name of the wrong type drops the
  // entry instead of falling back: with "name":5 the inner "ignored" is not used. Entries that are
  // not objects are skipped, a missing joinphrase adds nothing, and a credit that is not an array
  // gives an empty string.
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"artist-credit":[{"name":"Voz Vav","joinphrase":""}]})", "Voz Vav"},
      {R"({"artist-credit":[{"name":"A","joinphrase":" feat. "},{"name":"B"}]})", "A feat. B"},
      {R"({"artist-credit":[{"artist":{"name":"From Artist"}}]})", "From Artist"},
      {R"({"artist-credit":[{"name":5,"artist":{"name":"ignored"}},{"name":"C"}]})", "C"},
      {R"({"artist-credit":[3,{"artist":{"name":7}},{"name":"D"}]})", "D"},
      {R"({"artist-credit":"x"})", ""},
      {R"({"title":"no credit"})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_artist_credit(Json::parse(c.json)), c.want) << c.json;
}

// The disc comes before the track number in the arguments; either may be absent.
db::Track local(int64_t id, std::string title, std::optional<std::string> artist,
                std::optional<uint32_t> disc, std::optional<uint32_t> no) {
  db::Track t;
  t.id = id;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.disc_no = disc;
  t.track_no = no;
  return t;
}

// The release credit is "Voz Vav", which applies to tracks without a credit of their own.
Json release_of(const char* media) {
  Json r = Json::parse(R"({"title":"Night Songs","date":"1999-05-01",
                           "artist-credit":[{"name":"Voz Vav","joinphrase":""}]})");
  r["media"] = Json::parse(media);
  return r;
}

// One line per change, as id:local title>suggested title|local artist>suggested artist. An empty
// artist leaves its side of the > blank.
std::vector<std::string> change_lines(const MbMatchResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.changes)
    out.push_back(std::to_string(c.track_id) + ":" + c.local_title + ">" + c.suggested_title + "|" +
                  c.local_artist + ">" + c.suggested_artist);
  return out;
}

TEST(ReleasePairing, ByDiscOrdinalAndPositionFirstPartnerWins) {
  // The media carry positions 7 and 1, yet a local disc number counts them in list order, so disc
  // 1 is the one marked 7. Two tracks share position 2, and the first, "Noon", is the partner. The
  // entry that is a string is skipped.
  const char* two_media = R"([
    {"position":7,"tracks":[{"position":1,"title":"Dawn"},{"position":2,"title":"Noon"},
                            {"position":2,"title":"Noon again"}]},
    {"position":1,"tracks":[{"position":1,"title":"Dusk",
                             "artist-credit":[{"name":"Guest"}]},
                            {"title":"No position"}, "not an object"]}])";
  const std::vector<db::Track> tracks = {
      local(1, "Dawn", std::string("Voz Vav"), std::nullopt, 1),  // no disc: the first medium
      local(2, "noon", std::string("Voz Vav"), 0, 2),             // disc 0 is 1; case counts
      local(3, "Dusk", std::string("Voz Vav"), 2, 1),             // second medium's own credit
      local(4, "Untitled", std::nullopt, 2, std::nullopt),        // no number pairs with position 0
      local(5, "Dawn", std::string("Voz Vav"), 3, 1),             // no third medium
      local(6, "Noon", std::string("Voz Vav"), 1, 2),             // same partner as track 2
  };
  auto r = pair_with_release(release_of(two_media), tracks);
  EXPECT_EQ(r.release_title, "Night Songs");
  EXPECT_EQ(r.release_artist, "Voz Vav");
  EXPECT_EQ(r.release_year, std::optional<std::string>("1999"));
  EXPECT_EQ(r.total_tracks, 6u);
  // Track 5 is the one left out, as there is no third medium. Tracks 1 and 6 are matched but
  // already agree with the release, so only three changes follow.
  EXPECT_EQ(r.matched_tracks, 5u);
  EXPECT_EQ(change_lines(r),
            (std::vector<std::string>{"2:noon>Noon|Voz Vav>Voz Vav", "3:Dusk>Dusk|Voz Vav>Guest",
                                      "4:Untitled>No position|>Voz Vav"}));
  EXPECT_EQ(json::dump(to_json(r.changes[0])),
            R"({"track_id":2,"local_title":"noon","suggested_title":"Noon","local_artist":"Voz Vav",)"
            R"("suggested_artist":"Voz Vav"})");
}

TEST(ReleasePairing, ArtistlessTracksAndEmptyCredits) {
  // The medium has no position, which does not matter, since its place in the list decides.
  Json r = Json::parse(R"({"title":"T","media":[{"tracks":[{"position":1,"title":"Same"},
                                                           {"position":2,"title":"Other"}]}]})");
  // No release credit: the credited artist is empty, so an artistless track changes only by title.
  auto m =
      pair_with_release(r, {local(1, "Same", std::nullopt, 1, 1), local(2, "Differs", std::nullopt, 1, 2)});
  EXPECT_EQ(change_lines(m), (std::vector<std::string>{"2:Differs>Other|>"}));
  EXPECT_EQ(m.matched_tracks, 2u);
  EXPECT_EQ(m.release_artist, "");
}

TEST(ReleasePairing, ReleaseYearAndMissingMedia) {
  struct Case {
    const char* release;
    // Held as JSON so that null and an empty string stay different. The year is at most the first
    // four characters of a text date: "99" stays "99" and "" stays "", while a number or a missing
    // date gives null.
    Json year;
  } cases[] = {
      {R"({"date":"1999-05-01"})", "1999"}, {R"({"date":"1999"})", "1999"},
      {R"({"date":"99"})", "99"},           {R"({"date":""})", ""},
      {R"({"date":1999})", nullptr},        {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    auto m = pair_with_release(Json::parse(c.release), {local(1, "A", std::nullopt, 1, 1)});
    EXPECT_EQ(to_json(m)["release_year"], c.year) << c.release;
    EXPECT_EQ(m.matched_tracks, 0u);
    EXPECT_EQ(m.total_tracks, 1u);
    EXPECT_TRUE(m.changes.empty());
  }
  // An empty release and no local tracks still give a complete record, with release_year present
  // as null.
  EXPECT_EQ(json::dump(to_json(pair_with_release(Json::parse("{}"), {}))),
            R"({"release_title":"","release_artist":"","release_year":null,"changes":[],"matched_tracks":0,)"
            R"("total_tracks":0})");
}

TEST(ReleasePairing, PositionsTakeTheirLow32BitsAndRefuseNegatives) {
  // 4294967298 is 2 to the power 32 plus 2, so its low 32 bits are 2. A negative position and one
  // given as text both become 0.
  Json r = Json::parse(R"({"media":[{"tracks":[{"position":-1,"title":"neg"},
                                               {"position":4294967298,"title":"wraps to 2"},
                                               {"position":"3","title":"text"}]}]})");
  // The second argument is the artist given to tracks that have no credit of their own.
  auto list = release_track_list(r, "R");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].position, 0u);
  EXPECT_EQ(list[1].position, 2u);
  EXPECT_EQ(list[2].position, 0u);
  EXPECT_EQ(list[2].artist, "R");
}

TEST(ChangeRecords, ReadWithAllFiveKeys) {
  using Reader = RecordReader<MbTrackChange>;
  // The extra key is ignored and an empty local artist is accepted.
  auto ok = Reader::read(Json::parse(R"({"track_id":4,"local_title":"a","suggested_title":"b",
                                         "local_artist":"","suggested_artist":"c","extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->track_id, 4);
  EXPECT_EQ(ok->suggested_artist, "c");
  // Each key has to be present with the right type: 4.5 is not taken as a whole number, and null
  // is not taken as a string. An array is refused as a whole, before any field is named.
  struct Case {
    const char* json;
    std::string error;
  } bad[] = {
      {R"({"local_title":"a","suggested_title":"b","local_artist":"","suggested_artist":"c"})",
       "missing field `track_id`"},
      {R"({"track_id":4,"suggested_title":"b","local_artist":"","suggested_artist":"c"})",
       "missing field `local_title`"},
      {R"({"track_id":4.5,"local_title":"a","suggested_title":"b","local_artist":"","suggested_artist":"c"})",
       "invalid type for `track_id`, expected i64"},
      {R"({"track_id":4,"local_title":"a","suggested_title":null,"local_artist":"","suggested_artist":"c"})",
       "invalid type for `suggested_title`, expected a string"},
      {R"([4,"a"])", "invalid type, expected struct MbTrackChange"},
  };
  for (const auto& c : bad) {
    auto r = Reader::read(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(LyricsChoice, FirstResultOnlyPlainBeforeSynced) {
  // An empty, null or non-text plainLyrics falls through to syncedLyrics of the same result. Later
  // results are not tried: in the third row the first result has neither, so the answer is nothing
  // although "later" follows.
  struct Case {
    const char* answer;
    std::optional<std::string> want;
  } cases[] = {
      {R"([{"plainLyrics":"plain","syncedLyrics":"[00:01.00] synced"}])", "plain"},
      {R"([{"plainLyrics":"","syncedLyrics":"[00:01.00] synced"},{"plainLyrics":"later"}])",
       "[00:01.00] synced"},
      {R"([{"plainLyrics":null,"syncedLyrics":null},{"plainLyrics":"later"}])", std::nullopt},
      {R"([{"plainLyrics":5,"syncedLyrics":"s"}])", "s"},
      {R"([])", std::nullopt},
      {R"({"plainLyrics":"not in an array"})", std::nullopt},
      {R"(["text"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_lyrics(Json::parse(c.answer)), c.want) << c.answer;
}

}  // namespace
