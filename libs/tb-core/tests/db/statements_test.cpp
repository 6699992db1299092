// Track, album and artist statements and the track list statements on a real, migrated database.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "db_test_util.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

// Gives each test a database file of its own, opened through open_database, so ids and counts
// start afresh and the expected numbers below hold.
class Library : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unopened
  // connection.
  void SetUp() override {
    auto c = open_database(dir_.file("library.db"));
    ASSERT_TRUE(c.ok()) << c.error().full();
    db = std::move(c).value();
  }
  // Uses EXPECT because ASSERT cannot return from a function with a value; a failed upsert is
  // recorded and answers -1.
  int64_t add(const std::string& path, const std::string& title, std::optional<std::string> artist = {}) {
    NewTrack t = new_track(path, title);
    t.artist = std::move(artist);
    auto id = upsert_track(db, t);
    EXPECT_TRUE(id.ok()) << id.error().full();
    return id.ok() ? *id : -1;
  }
  // Keeps the order of the result, which the list tests compare. A failed query gives an empty
  // list, but the failure is already recorded, so it cannot pass for a true empty answer.
  std::vector<int64_t> ids(const tb::Result<std::vector<Track>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().full();
    std::vector<int64_t> out;
    if (r.ok())
      for (const auto& t : *r) out.push_back(t.id);
    return out;
  }
  // The match text goes into the SQL as it stands, so it must hold no single quote. FTS5 syntax
  // such as a column filter works, and the row ids come back as text.
  std::vector<std::string> fts(const std::string& match) {
    return column(db, "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH '" + match + "' ORDER BY rowid");
  }

  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory goes.
  TempDir dir_;
  Connection db;
};

}  // namespace

TEST_F(Library, UpsertOfNewPathInsertsWithDefaultsAndEveryField) {
  NewTrack n;
  n.path = "/m/x.flac";
  n.title = "X";
  n.artist = "Ar";
  n.album = "Al";
  n.album_artist = "AA";
  n.track_no = 3;
  n.disc_no = 1;
  // In the column this is -9223372036854775807, that is 2^63 + 1 - 2^64, and reading must turn it
  // back.
  n.duration_ms = (uint64_t{1} << 63) + 1;  // unsigned, stored through its signed bits
  n.sample_rate = 44100;
  n.bit_depth = 24;
  n.channels = 2;
  n.bitrate_kbps = 900;
  n.format = "FLAC";
  n.year = 2001;
  n.genre = "G";
  n.art_path = "/art/x.jpg";
  // 12884901888, whose low 32 bits are all zero: a size cut to 32 bits would come back as 0.
  n.file_size = 4294967296ull * 3;
  n.mtime = -5;
  n.rg_track_gain = -7.25;
  n.rg_track_peak = 0.98;
  n.rg_album_gain = -6.5;
  n.rg_album_peak = 1.0;
  n.sort_artist = "sa";
  n.sort_album_artist = "saa";
  n.sort_album = "sal";
  n.device_id = "dev";
  // Taken before the insert, which sets date_added itself, so that the value can be bounded from
  // both sides.
  int64_t before = std::time(nullptr);
  auto id = upsert_track(db, n);
  ASSERT_TRUE(id.ok()) << id.error().full();
  auto t = get_track(db, *id);
  ASSERT_TRUE(t.ok() && *t);
  Track& r = **t;
  EXPECT_EQ(r.id, *id);
  EXPECT_GE(r.date_added, before);
  // time() reads the coarse clock, which can lag the one SQLite reads by a tick across a second's edge.
  EXPECT_LE(r.date_added, std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  // Comparing whole tracks also covers the fields not set here, which must keep their defaults.
  // Only the id and date_added are taken from the database, since the caller does not choose them.
  Track want;
  want.id = *id;
  want.path = n.path, want.title = n.title, want.artist = n.artist, want.album = n.album;
  want.album_artist = n.album_artist, want.track_no = n.track_no, want.disc_no = n.disc_no;
  want.duration_ms = n.duration_ms, want.sample_rate = n.sample_rate, want.bit_depth = n.bit_depth;
  want.channels = n.channels, want.bitrate_kbps = n.bitrate_kbps, want.format = n.format, want.year = n.year;
  want.genre = n.genre, want.art_path = n.art_path, want.file_size = n.file_size, want.mtime = n.mtime;
  want.date_added = r.date_added;
  want.rg_track_gain = n.rg_track_gain, want.rg_track_peak = n.rg_track_peak;
  want.rg_album_gain = n.rg_album_gain, want.rg_album_peak = n.rg_album_peak;
  want.sort_artist = n.sort_artist, want.sort_album_artist = n.sort_album_artist,
  want.sort_album = n.sort_album;
  want.device_id = n.device_id;
  EXPECT_EQ(r, want);  // counters, marks, lyrics and last_played at their defaults
}

TEST_F(Library, UpsertOfKnownPathKeepsUserDataAndAnswersItsOwnId) {
  add("/m/first.flac", "x");
  add("/m/second.flac", "y");  // so that the track's id and the album's id differ
  int64_t id = add("/m/a.flac", "Old Title");
  // Written directly in SQL with values that differ from the defaults, so a column the upsert
  // resets would show.
  exec_ok(db,
          "UPDATE tracks SET play_count = 4, rating = 3, loved = 1, lyrics = 'la', last_played = 99, "
          "moved = 1, unavailable = 1, art_path = '/art/a.jpg', date_added = 1000 WHERE id = " +
              std::to_string(id));
  // An insert elsewhere right before: the answer must still be the track's id.
  auto album = get_or_create_album(db, "Some Album", std::nullopt);
  ASSERT_TRUE(album.ok());
  NewTrack n = new_track("/m/a.flac", "Brand New");
  auto again = upsert_track(db, n);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, id);
  // When an upsert updates a row, SQLite's last insert rowid does not move and still names the
  // album made just before; an answer taken from there would be the album's id.
  EXPECT_NE(*again, *album);

  auto t = get_track(db, id);
  ASSERT_TRUE(t.ok() && *t);
  EXPECT_EQ((*t)->title, "Brand New");
  EXPECT_EQ((*t)->play_count, 4u);
  EXPECT_EQ((*t)->rating, 3u);
  EXPECT_TRUE((*t)->loved);
  EXPECT_EQ((*t)->lyrics, "la");
  EXPECT_EQ((*t)->last_played, 99);
  EXPECT_EQ((*t)->date_added, 1000);
  EXPECT_TRUE((*t)->moved);
  // Writing the path again clears unavailable, while moved stays set until clear_moved_markers
  // resets it.
  EXPECT_FALSE((*t)->unavailable);
  EXPECT_FALSE((*t)->art_path);  // an absent value overwrites the stored one
  // Two filler tracks and the updated one: the known path got no second row.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tracks"), "3");
  // "old" stood only in the replaced title, so the update must take the former terms out of the
  // index as well as add the new ones.
  EXPECT_TRUE(fts("old").empty());
  EXPECT_EQ(fts("brand"), std::vector<std::string>{std::to_string(id)});
}

TEST_F(Library, FullTextIndexFollowsInsertTitleChangeAndDeleteButNotRating) {
  int64_t a = add("/m/a.mp3", "Blue Monday", "New Order");
  add("/m/b.mp3", "Red Rain", "Peter");
  EXPECT_EQ(fts("monday"), std::vector<std::string>{std::to_string(a)});
  // The prefix limits the match to the artist column, which shows that the artist is indexed under
  // its own name and not merged into the title.
  EXPECT_EQ(fts("artist:order"), std::vector<std::string>{std::to_string(a)});

  // An instance table lists each occurrence of a term with its row, column and offset, so two
  // readings can be compared entry by entry. In temp it belongs to this connection and leaves the
  // library's schema alone.
  exec_ok(db, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, tracks_fts, instance)");
  auto index = [&] {
    return column(db, "SELECT term || ':' || doc || ':' || col || ':' || offset FROM vocab");
  };
  auto before = index();
  ASSERT_TRUE(set_track_rating(db, a, 4).ok());
  ASSERT_TRUE(set_track_loved(db, a, true).ok());
  EXPECT_EQ(index(), before);

  exec_ok(db, "UPDATE tracks SET title = 'Green Tuesday' WHERE id = " + std::to_string(a));
  EXPECT_TRUE(fts("monday").empty());
  EXPECT_EQ(fts("tuesday"), std::vector<std::string>{std::to_string(a)});

  exec_ok(db, "DELETE FROM tracks WHERE id = " + std::to_string(a));
  EXPECT_TRUE(fts("tuesday").empty());
  // "order" came from the deleted row's artist: a delete must remove the terms of that column too,
  // not just the title's.
  EXPECT_TRUE(fts("order").empty());
  EXPECT_EQ(fts("rain").size(), 1u);
  // This is an FTS5 command in the form of an insert, not a new row; the statement fails if the
  // index is found inconsistent.
  exec_ok(db, "INSERT INTO tracks_fts(tracks_fts) VALUES ('integrity-check')");
}

TEST_F(Library, AlbumAndArtistGetOrCreate) {
  // An album is identified by title and album artist together. Two absent artists must count as
  // equal, which a plain = in SQL does not give, since NULL = NULL is not true.
  auto a1 = get_or_create_album(db, "Hits", std::nullopt);
  auto a2 = get_or_create_album(db, "Hits", std::nullopt);
  auto a3 = get_or_create_album(db, "Hits", std::string("Band"));
  auto a4 = get_or_create_album(db, "Hits", std::string("Band"));
  // Titles are compared with case, so "hits" is another album than "Hits".
  auto a5 = get_or_create_album(db, "hits", std::nullopt);
  ASSERT_TRUE(a1.ok() && a2.ok() && a3.ok() && a4.ok() && a5.ok());
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *a3);
  EXPECT_EQ(*a3, *a4);
  EXPECT_NE(*a5, *a1);

  auto b1 = get_or_create_artist(db, "Adele");
  auto b2 = get_or_create_artist(db, "ADELE");
  auto b3 = get_or_create_artist(db, "Adele");
  ASSERT_TRUE(b1.ok() && b2.ok() && b3.ok());
  EXPECT_NE(*b1, *b2);
  EXPECT_EQ(*b1, *b3);
  // Three calls, two rows: "ADELE" is an artist apart from "Adele", and the third call found the
  // first row.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM artists"), "2");
}

TEST_F(Library, SingleTrackStatementsOnMissingIds) {
  // A missing row is not an error: the result is ok and the optional inside it is empty. Callers
  // have to check both levels.
  auto none = get_track(db, 12345);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // An UPDATE that matches no row succeeds in SQLite, so these setters do not tell the caller that
  // the id is unknown.
  EXPECT_TRUE(set_track_loved(db, 12345, true).ok());
  EXPECT_TRUE(set_track_rating(db, 12345, 2).ok());
  EXPECT_TRUE(set_track_lyrics(db, 12345, "x").ok());
  EXPECT_TRUE(update_track_path(db, 12345, "/x").ok());
}

TEST_F(Library, ArtistTracksCoverTrackAndAlbumArtistOnceEachInAlbumDiscTrackOrder) {
  // A null pointer leaves the field absent, to be stored as NULL, which is distinct from an empty
  // string. The path doubles as the title.
  auto put = [&](const std::string& path, const char* artist, const char* album_artist, const char* album,
                 std::optional<uint32_t> disc, std::optional<uint32_t> no) {
    NewTrack t = new_track(path, path);
    if (artist) t.artist = artist;
    if (album_artist) t.album_artist = album_artist;
    if (album) t.album = album;
    t.disc_no = disc;
    t.track_no = no;
    return upsert_track(db, t).value();
  };
  // Inserted before track 1 of the same album, and with the album in another case, so neither
  // insertion order nor a byte-wise album sort gives the expected list.
  int64_t c2 = put("/c2", "Guest", "Va", "comp", 1, 2);
  int64_t c1 = put("/c1", "Other", "Va", "Comp", 1, 1);
  int64_t own = put("/own", "Va", "Va", "B side", 1, 1);
  int64_t noalbum = put("/na", "Va", nullptr, nullptr, std::nullopt, std::nullopt);
  put("/x", "va", nullptr, "Comp", 1, 3);  // other case: another artist
  int64_t d2 = put("/d2", "Va", nullptr, "Comp", 2, 1);
  auto va = get_or_create_artist(db, "Va").value();
  // No album comes first, as SQLite sorts NULL lowest, then "B side", then "Comp" and "comp" as
  // one album: disc 1 tracks 1 and 2, then disc 2. A byte-wise sort would put c2 after d2. The
  // track with Va as both artist and album artist appears once.
  EXPECT_EQ(ids(artist_tracks_query(db, va)), (std::vector<int64_t>{noalbum, own, c1, c2, d2}));
  EXPECT_TRUE(ids(artist_tracks_query(db, 999)).empty());
}

TEST_F(Library, StatsCountRowsAndSumDurations) {
  auto empty = library_stats_query(db);
  ASSERT_TRUE(empty.ok());
  // SQL's SUM over no rows is NULL, so an empty library needs its total turned into 0.
  EXPECT_EQ(*empty, LibraryStats{});
  EXPECT_EQ(tb::json::dump(to_json(*empty)),
            "{\"track_count\":0,\"album_count\":0,\"artist_count\":0,\"total_duration_ms\":0}");
  add("/a", "a");
  add("/b", "b");
  // Made without any track, so the counts must come from the album and artist rows themselves and
  // not from the names on tracks.
  ASSERT_TRUE(get_or_create_album(db, "x", std::nullopt).ok());
  ASSERT_TRUE(get_or_create_artist(db, "y").ok());
  ASSERT_TRUE(get_or_create_artist(db, "z").ok());
  EXPECT_EQ(tb::json::dump(to_json(library_stats_query(db).value())),
            "{\"track_count\":2,\"album_count\":1,\"artist_count\":2,\"total_duration_ms\":360000}");
}

TEST_F(Library, AllTracksSortByteWiseTitleThenArtist) {
  int64_t apple = add("/1", "apple");
  int64_t zebra = add("/2", "Zebra");
  int64_t intro_b = add("/3", "Intro", "B");
  int64_t intro_none = add("/4", "Intro");
  int64_t intro_a = add("/5", "Intro", "A");
  // Bytes decide: "Z" (0x5A) sorts before "a" (0x61), so Zebra precedes apple. The three tracks
  // titled Intro tie and go by artist, the absent one first.
  EXPECT_EQ(ids(all_tracks_query(db)), (std::vector<int64_t>{intro_none, intro_a, intro_b, zebra, apple}));
}

TEST_F(Library, DownloadsMatchTheFolderExactlyAsAPathPrefix) {
  int64_t inside = add("/home/u/dl/a.flac", "a");
  int64_t deep = add("/home/u/dl/sub/b.flac", "b");
  add("/home/u/dl2/c.flac", "c");  // sibling with the same leading letters
  add("/home/u/DL/d.flac", "d");   // other letter case
  add("/home/u/dlx/e.flac", "e");
  int64_t pct = add("/home/u/50%_off/f.flac", "f");
  add("/home/u/50xyoff/g.flac", "g");  // would match if % or _ were wildcards
  add("/home/u/dl", "the folder itself");
  exec_ok(db, "UPDATE tracks SET date_added = 100");
  // With inside at 200 and deep at 100, the expected {inside, deep} would fail under an order with
  // the oldest first.
  exec_ok(db, "UPDATE tracks SET date_added = 200 WHERE id = " + std::to_string(inside));

  // Trailing slashes make no difference, but the prefix must end at a separator: "/home/u/d" finds
  // nothing, and the track stored as "/home/u/dl" itself does not count as inside. An empty folder
  // matches nothing.
  struct Case {
    std::string folder;
    std::vector<int64_t> want;
  } cases[] = {
      {"/home/u/dl", {inside, deep}},
      {"/home/u/dl/", {inside, deep}},
      {"/home/u/dl///", {inside, deep}},
      {"/home/u/50%_off", {pct}},
      {"/home/u/d", {}},
      {"/home/u/dl/sub", {deep}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(downloads_query(db, c.folder)), c.want) << c.folder;
  // Stripping the slash from "/" would leave the empty folder, which matches nothing, so the root
  // has to be told apart from it. All eight paths start with a slash.
  EXPECT_EQ(ids(downloads_query(db, "/")).size(), 8u);  // the root holds everything
}

TEST_F(Library, TracksByIdsKeepCallerOrderAndRepeats) {
  std::vector<int64_t> made;
  for (int i = 0; i < 8; ++i) made.push_back(add("/t" + std::to_string(i), "t"));
  int64_t seven = made[6], three = made[2];
  // The ids 7, 3, 7, 99 give 7, 3, 7: the unknown id is skipped without an error. A single IN
  // query would return each row once, in an order of its own.
  EXPECT_EQ(ids(tracks_by_ids(db, {seven, three, seven, 99})), (std::vector<int64_t>{seven, three, seven}));
  EXPECT_TRUE(ids(tracks_by_ids(db, {})).empty());
}

TEST_F(Library, PathLookupAndUpdate) {
  int64_t a = add("/m/Song.flac", "a");
  int64_t b = add("/m/other.flac", "b");
  auto hit = track_by_path(db, "/m/Song.flac");
  ASSERT_TRUE(hit.ok() && *hit);
  EXPECT_EQ((*hit)->id, a);
  // Paths are compared byte for byte, so a lower-case "s" names another file.
  auto miss = track_by_path(db, "/m/song.flac");
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);

  ASSERT_TRUE(update_track_path(db, a, "/m/renamed.flac").ok());
  EXPECT_TRUE(track_by_path(db, "/m/renamed.flac").value().has_value());
  // Paths are unique, so moving b onto the path a now holds must fail; the message names the step,
  // not SQLite's reason.
  auto taken = update_track_path(db, b, "/m/renamed.flac");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "updating track path");
}

TEST_F(Library, RatingLyricsAndMovedMarkers) {
  int64_t a = add("/a", "a");
  int64_t b = add("/b", "b");
  // Ratings above 5 are stored as 5. The largest u32 would be -1 as a signed 32-bit number, so the
  // cap has to apply to the unsigned value.
  struct {
    uint32_t in;
    const char* stored;
  } ratings[] = {{9, "5"}, {0, "0"}, {5, "5"}, {3, "3"}, {4294967295u, "5"}};
  for (const auto& r : ratings) {
    ASSERT_TRUE(set_track_rating(db, a, r.in).ok());
    EXPECT_EQ(scalar(db, "SELECT rating FROM tracks WHERE id = " + std::to_string(a)), r.stored) << r.in;
  }
  ASSERT_TRUE(set_track_lyrics(db, a, "words").ok());
  EXPECT_EQ(scalar(db, "SELECT lyrics FROM tracks WHERE id = " + std::to_string(a)), "words");
  // Absent lyrics are stored as NULL, not as empty text; scalar spells that "NULL".
  ASSERT_TRUE(set_track_lyrics(db, a, std::nullopt).ok());
  EXPECT_EQ(scalar(db, "SELECT lyrics FROM tracks WHERE id = " + std::to_string(a)), "NULL");

  // The answer is the number of rows cleared: 0, then 2, then 0 again. SQLite counts matched rows
  // even when their values stay the same, so the statement must pick only the marked ones.
  EXPECT_EQ(clear_moved_markers(db).value(), 0);
  exec_ok(db, "UPDATE tracks SET moved = 1");
  (void)b;
  EXPECT_EQ(clear_moved_markers(db).value(), 2);
  EXPECT_EQ(clear_moved_markers(db).value(), 0);
}

TEST_F(Library, TitleMatchesIgnoreAsciiCaseAndAcceptTracksWithoutArtist) {
  // A missing artist on either side does not rule a match out: a stored track without one fits any
  // artist, and a search without one looks at the title alone. Two artists that are both present
  // must agree.
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    std::string title;
    std::optional<std::string> artist;
    bool want;
  } cases[] = {
      {{{"Hello", "Adele"}}, "hello", "ADELE", true},
      {{{"HELLO", std::nullopt}}, "hello", "ADELE", true},
      {{{"Hello", "Lionel"}}, "hello", "ADELE", false},
      {{{"Hello", "Lionel"}}, "hello", std::nullopt, true},
      {{{"Héllo", "Adele"}}, "HÉLLO", std::nullopt, false},  // only A-Z fold
      {{}, "hello", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so a row from an earlier case cannot satisfy a later one.
    exec_ok(db, "DELETE FROM tracks");
    int n = 0;
    for (const auto& [title, artist] : c.stored) add("/s" + std::to_string(n++), title, artist);
    auto r = count_title_matches(db, c.title, c.artist);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // At most one row is stored per case, so a count and a yes or no agree.
    EXPECT_EQ(*r, c.want) << c.title << " / " << c.artist.value_or("-");
  }
}

// Uses no fixture, because the fixture's database would already have the tables.
TEST(LibraryErrors, EachStatementNamesItsStep) {
  // An unmigrated database: every statement fails, and the answer is the step's own context text.
  TempDir dir;
  auto c = Connection::open(dir.file("empty.db"));
  ASSERT_TRUE(c.ok());
  Connection& db = *c;
  // Generic because the calls return results of different types. A success becomes "<ok>", which
  // equals none of the expected texts and so shows as a failure.
  auto msg = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error().message(); };
  // The calls run while the array is built, so one wrong answer does not hide the rest.
  // tracks_by_ids must fail even for an empty list, which means it prepares its statement before
  // it looks at the ids.
  struct Case {
    std::string got, want;
  } cases[] = {
      {msg(upsert_track(db, new_track("/a", "a"))), "upserting track"},
      {msg(get_or_create_album(db, "a", std::nullopt)), "querying album"},
      {msg(get_or_create_artist(db, "a")), "querying artist"},
      {msg(get_track(db, 1)), "querying track"},
      {msg(set_track_loved(db, 1, true)), "setting loved"},
      {msg(artist_tracks_query(db, 1)), "preparing artist tracks"},
      {msg(library_stats_query(db)), "querying library stats"},
      {msg(all_tracks_query(db)), "preparing track list"},
      {msg(downloads_query(db, "/dl")), "preparing downloads query"},
      {msg(tracks_by_ids(db, {})), "preparing tracks_by_ids"},
      {msg(track_by_path(db, "/a")), "querying track by path"},
      {msg(update_track_path(db, 1, "/b")), "updating track path"},
      {msg(set_track_lyrics(db, 1, std::nullopt)), "storing lyrics"},
      {msg(set_track_rating(db, 1, 1)), "setting rating"},
      {msg(clear_moved_markers(db)), "clearing moved markers"},
      {msg(count_title_matches(db, "a", std::string("b"))), "checking title/artist"},
      {msg(count_title_matches(db, "a", std::nullopt)), "checking title"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST_F(Library, RowsThatDoNotFitFailTheListUnderItsCollectingText) {
  add("/a", "a");
  add("/b", "b");
  // SQLite stores -1 without complaint, but it does not fit the unsigned field: the queries
  // themselves run and fail only when this row is converted.
  exec_ok(db, "UPDATE tracks SET rating = -1 WHERE path = '/b'");
  // One bad row fails the whole list; it is not dropped from an otherwise good answer.
  EXPECT_EQ(all_tracks_query(db).error().message(), "collecting tracks");
  EXPECT_EQ(downloads_query(db, "/").error().message(), "collecting downloads");
  // b cannot be read as a track, so its id is derived from a's: the two were inserted one after
  // the other.
  int64_t b = track_by_path(db, "/a").value()->id + 1;
  EXPECT_EQ(tracks_by_ids(db, {b}).error().message(), "querying track by id");
  EXPECT_EQ(get_track(db, b).error().message(), "querying track");
  // The query below asks for artist 1, so this must be the first row of the table.
  exec_ok(db, "INSERT INTO artists(name) VALUES ('x')");
  // Given to both tracks, so that the row with the bad rating is among those the artist query
  // collects.
  exec_ok(db, "UPDATE tracks SET artist = 'x'");
  EXPECT_EQ(artist_tracks_query(db, 1).error().message(), "collecting artist tracks");
}

TEST_F(Library, ScanStyleBatchKeepsGoodItemsAndDropsAFailedOne) {
  int64_t taken = add("/taken", "t");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 3; ++i) {
      // One savepoint per item inside one transaction: an item can be undone alone while the
      // others wait for the shared commit.
      auto sp = Savepoint::begin(db);
      ASSERT_TRUE(sp.ok());
      auto id = upsert_track(db, new_track("/batch" + std::to_string(i), "b"));
      ASSERT_TRUE(id.ok());
      // The middle item fails after its first write: its savepoint undoes that write alone.
      if (i == 1 && update_track_path(db, *id, "/taken").ok()) FAIL() << "path conflict expected";
      if (i == 1) {
        // Undoes the insert of /batch1, which had succeeded before the rename to /taken failed.
        // Releasing here would keep a half-finished item.
        sp->rollback();
        continue;
      }
      ASSERT_TRUE(sp->release().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(column(db, "SELECT path FROM tracks ORDER BY id"),
            (std::vector<std::string>{"/taken", "/batch0", "/batch2"}));
  (void)taken;
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    add("/dropped", "d");
  }  // dropped without commit
  // The add itself succeeded, so the row is gone only because the guard rolled back.
  EXPECT_FALSE(track_by_path(db, "/dropped").value());
  EXPECT_FALSE(db.in_transaction());
}

// Rows written together must leave the library exactly as the same rows written one by one: ids in
// order, a known path updated in place with its user data kept, a path given twice ending with its
// second values, a NULL overwriting a stored value, and the full-text index following every row.
TEST_F(Library, RowsWrittenTogetherEqualRowsWrittenOneByOne) {
  TempDir other_dir;
  auto other = open_database(other_dir.file("library.db"));
  ASSERT_TRUE(other.ok()) << other.error().full();
  Connection& apart = *other;
  // Has no WHERE, so it must run while the known track is the only row.
  const std::string user_data =
      "UPDATE tracks SET play_count = 4, rating = 3, loved = 1, lyrics = 'la', last_played = 99, moved = 1, "
      "unavailable = 1, date_added = 1000";
  for (Connection* c : {&db, &apart}) {
    NewTrack known = new_track("/m/known.flac", "Old Title");
    known.art_path = "/art/known.jpg";
    ASSERT_TRUE(upsert_track(*c, known).ok());
    exec_ok(*c, user_data);
  }
  std::vector<NewTrack> rows;
  // Values differ from row to row, so parameters shifted by a row or a column would show. Sizes
  // exceed 32 bits, and gains run from 0 to -43.5.
  for (int i = 0; i < 30; ++i) {
    NewTrack t = new_track("/m/" + std::to_string(i) + ".flac", "Song " + std::to_string(i));
    t.artist = "Artist " + std::to_string(i % 3);
    t.track_no = static_cast<uint32_t>(i + 1);
    t.file_size = 4294967296ull + static_cast<uint64_t>(i);
    t.rg_track_gain = -1.5 * i;
    rows.push_back(t);
  }
  rows[4] = new_track("/m/known.flac", "Brand New");  // art_path absent: the stored one goes
  // The path of row 7 now occurs twice in one batch, and /m/20.flac not at all; the later title
  // must win.
  rows[20] = rows[7];
  rows[20].title = "Second Values";
  // Pointers into rows, so rows must not grow from here on: a reallocation would leave them
  // dangling.
  std::vector<const NewTrack*> refs;
  for (const auto& t : rows) refs.push_back(&t);

  ASSERT_TRUE(upsert_tracks(db, refs).ok());
  for (const auto& t : rows) ASSERT_TRUE(upsert_track(apart, t).ok());

  // Reads the tracks in id order, so comparing two lists also compares the ids given out. The
  // known track keeps its date_added, because the 1000 set above must survive the upsert.
  auto all = [](Connection& c) {
    std::vector<Track> out;
    auto st = c.prepare("SELECT * FROM tracks ORDER BY id");
    EXPECT_TRUE(st.ok());
    while (*st->step()) {
      auto t = track_from_row(st->row());
      EXPECT_TRUE(t.ok()) << t.error().full();
      if (!t.ok()) break;
      if (t->path != "/m/known.flac") t->date_added = 0;  // the clock, not the statement
      out.push_back(*t);
    }
    return out;
  };
  const auto together = all(db), one_by_one = all(apart);
  // Of the 30 rows, row 4 is the known path and row 20 repeats row 7, which leaves 28.
  ASSERT_EQ(together.size(), 29u);  // 28 new paths and the known one
  EXPECT_EQ(together, one_by_one);
  // The known track was inserted first, so it has the lowest id and comes first.
  EXPECT_EQ(together[0].play_count, 4u);
  EXPECT_EQ(together[0].title, "Brand New");
  EXPECT_FALSE(together[0].art_path);
  EXPECT_FALSE(together[0].unavailable);
  // "old" must be found in neither index and "second" comes from the repeated path, so both
  // replaced titles are covered.
  for (const char* match : {"song", "brand", "second", "old", "artist"})
    EXPECT_EQ(column(db, std::string("SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH '") + match +
                             "' ORDER BY rowid"),
              column(apart, std::string("SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH '") + match +
                                "' ORDER BY rowid"))
        << match;
}

// A failing row fails the whole statement: none of its rows is written, and the caller can write them
// one by one to find the failing one.
TEST_F(Library, RowsWrittenTogetherFailAsOne) {
  // The bad row is the middle one, so /m/a comes before the failure. ABORT undoes what the current
  // statement has changed, which is why a single statement leaves nothing behind.
  exec_ok(db,
          "CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.path = '/m/bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<NewTrack> rows = {new_track("/m/a", "a"), new_track("/m/bad", "b"),
                                      new_track("/m/c", "c")};
  const std::vector<const NewTrack*> refs = {&rows[0], &rows[1], &rows[2]};
  auto s = upsert_tracks(db, refs);
  ASSERT_FALSE(s.ok());
  // The message names the step, while root() reaches the text raised by the trigger.
  EXPECT_EQ(s.error().message(), "upserting track");
  EXPECT_EQ(s.error().root(), "refused");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tracks"), "0");
  // An empty batch is a success with nothing to write.
  EXPECT_TRUE(upsert_tracks(db, {}).ok());
  // One row over the limit, each a pointer to the same valid track, so only the number can be the
  // cause. The batch is refused whole, not cut to the limit.
  std::vector<const NewTrack*> too_many(kMaxUpsertRows + 1, &rows[0]);
  EXPECT_EQ(upsert_tracks(db, too_many).error().message(), "upserting track");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tracks"), "0");
}
