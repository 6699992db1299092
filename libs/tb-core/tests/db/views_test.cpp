// Album, artist and album-artist views, album updates, playlists, the health report and the category
// records, on a real, migrated library.
#include <gtest/gtest.h>

#include <fstream>

#include "query_fixture.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/categories.hpp"
#include "tb/core/db/health.hpp"
#include "tb/core/db/playlists.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

using Strings = std::vector<std::string>;

// Adds shorthands that create or look up album and artist rows and hand back their ids. The tests
// need them because adding a track does not by itself give its album a row in the list.
class Views : public QueryDb {
 protected:
  // The title and the artist together identify an album row, and a null artist is a value of its
  // own: "Twice" without an artist and "Twice" by X get different ids.
  int64_t album(const std::string& title, std::optional<std::string> artist) {
    auto id = get_or_create_album(db, title, artist);
    EXPECT_TRUE(id.ok()) << id.error().full();
    return *id;
  }
  int64_t artist(const std::string& name) {
    auto id = get_or_create_artist(db, name);
    EXPECT_TRUE(id.ok()) << id.error().full();
    return *id;
  }
  // The pointer refers into the caller's list, so that list has to outlive it. An album that isn't
  // listed is reported as a failure here, with its id, and gives nullptr.
  const AlbumSummary* find(const std::vector<AlbumSummary>& list, int64_t id) {
    for (const auto& a : list)
      if (a.id == id) return &a;
    ADD_FAILURE() << "album " << id << " not listed";
    return nullptr;
  }
};

TEST_F(Views, AlbumListCountsTracksByTitleAndFlagsCompilations) {
  // The four albums cover the ways to the compilation flag: by artist text without any track, not
  // at all with a single artist, by several track artists, and not at all when no track names an
  // artist.
  int64_t empty = album("Nothing Yet", std::string("Various Artists"));
  int64_t solo = album("Solo", std::string("Ann"));
  int64_t mixed = album("Mixed", std::nullopt);  // one folder, several artists, no album artist
  int64_t anon = album("Anon", std::nullopt);
  exec_ok(db, "UPDATE albums SET year = 2001 WHERE id = " + std::to_string(solo));
  add("s1", "Ann", "Solo", "duration_ms = 1000, art_path = '/a/1.jpg'");
  add("s2", "Ann", "Solo", "duration_ms = 2000, art_path = '/a/2.jpg'");
  add("m1", "Ann", "Mixed");
  add("m2", "Bob", "Mixed");
  add("m3", {}, "Mixed");
  add("n1", {}, "Anon");
  auto list = album_list_query(db);
  ASSERT_TRUE(list.ok()) << list.error().full();
  // An album without tracks is still listed, with zero counts, so four rows are expected although
  // only three have tracks.
  ASSERT_EQ(list->size(), 4u);

  const AlbumSummary* e = find(*list, empty);
  EXPECT_EQ(e->track_count, 0u);
  EXPECT_EQ(e->duration_ms, 0u);
  EXPECT_EQ(e->distinct_artists, 0u);
  EXPECT_FALSE(e->art_path);
  EXPECT_TRUE(e->is_compilation);  // through its artist text alone

  const AlbumSummary* s = find(*list, solo);
  EXPECT_EQ(s->track_count, 2u);
  EXPECT_EQ(s->duration_ms, 3000u);
  EXPECT_EQ(s->art_path, "/a/2.jpg");  // the greatest among the tracks
  EXPECT_EQ(s->year, 2001u);
  EXPECT_FALSE(s->is_compilation);

  const AlbumSummary* m = find(*list, mixed);
  EXPECT_EQ(m->distinct_artists, 2u);  // NULL artists do not count
  EXPECT_TRUE(m->is_compilation);

  const AlbumSummary* a = find(*list, anon);
  EXPECT_EQ(a->distinct_artists, 0u);
  EXPECT_FALSE(a->is_compilation);

  // The album row's own picture wins over the tracks'.
  exec_ok(db, "UPDATE albums SET art_path = '/row.jpg' WHERE id = " + std::to_string(solo));
  auto again = album_list_query(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(find(*again, solo)->art_path, "/row.jpg");
}

// Runs two implementations of the album list, album_list_query and album_list_statement, on the
// same awkward data and demands the same output. A change to the grouping, sorting or error
// handling of one has to be made in the other too.
TEST_F(Views, AlbumListGivesTheStatementsAnswerRowForRow) {
  // Titles and sort keys equal but for ASCII case (ties keep the album id order), non-ASCII case that
  // does not fold, a NUL inside a title, shared titles, albums without tracks, tracks without a row.
  for (const char* t : {"Greatest Hits", "greatest hits", "GREATEST HITS", "b", "B", "\xC3\x89tude",
                        "\xC3\xA9tude", "Empty", "Zed"})
    album(t, std::nullopt);
  // A second row with the title "Greatest Hits", this time with an artist. The tracks g1 to g3
  // have to be shared out between the two rows identically by both implementations.
  album("Greatest Hits", std::string("A"));
  // CAST from a blob is used because a NUL can't be written inside an SQL string literal. The two
  // titles are equal up to the NUL and differ only after it, so a comparison that stops there
  // would take them for one album.
  exec_ok(db, "INSERT INTO albums(title) VALUES (CAST(x'610063' AS TEXT)), (CAST(x'610062' AS TEXT))");
  add("g1", "A", "Greatest Hits", "duration_ms = 1000, art_path = '/g/1.jpg'");
  add("g2", "B", "Greatest Hits", "duration_ms = 2000, art_path = '/g/2.jpg', sort_album = 'hits, greatest'");
  add("g3", {}, "Greatest Hits");
  add("g4", "A", "greatest hits", "sort_album = 'Hits, Greatest'");
  add("b1", "Bee", "b", "sort_album = 'zz'");
  add("b2", "Bee", "B");
  add("e1", "\xC3\x89", "\xC3\x89tude", "art_path = '/e/\xC3\xA9.jpg'");
  add("z1", "Zed", "Zed", "sort_album = 'a'");
  add("n1", "N", "a");
  add("orphan", "O", "No Row");
  exec_ok(db, "UPDATE tracks SET album = CAST(x'610062' AS TEXT) WHERE title = 'n1'");
  exec_ok(db, "UPDATE albums SET art_path = '/row.jpg' WHERE title = 'Zed'");

  // Both calls have to agree on success first. If both fail, their full error texts must match; if
  // both succeed, the JSON of the lists is compared as text, which covers row order and each
  // serialized field at once.
  auto same = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto fast = album_list_query(db);
    auto plain = album_list_statement(db);
    ASSERT_EQ(fast.ok(), plain.ok()) << (fast.ok() ? plain.error().full() : fast.error().full());
    if (!plain.ok()) {
      EXPECT_EQ(fast.error().full(), plain.error().full());
      return;
    }
    EXPECT_EQ(tb::json::dump(serialize_album_summaries(*fast)),
              tb::json::dump(serialize_album_summaries(*plain)));
  };
  same("as stored");

  // Stored values outside what the program writes: the same answer or the same error either way.
  const std::vector<std::pair<const char*, std::string>> odd = {
      {"blob picture", "UPDATE tracks SET art_path = x'00ff' WHERE title = 'g3'"},
      {"real duration", "UPDATE tracks SET duration_ms = 1.5 WHERE title = 'g1'"},
      {"text duration", "UPDATE tracks SET duration_ms = 'long' WHERE title = 'b1'"},
      {"negative total", "UPDATE tracks SET duration_ms = -9000000000 WHERE title = 'g2'"},
      {"total past 64 bits",
       "UPDATE tracks SET duration_ms = 9223372036854775807 WHERE album = 'Greatest Hits'"},
      {"blob album", "UPDATE tracks SET album = x'5a6564' WHERE title = 'z1'"},
      {"blob artist", "UPDATE tracks SET artist = x'41' WHERE title = 'g1'"},
      {"blob sort key", "UPDATE tracks SET sort_album = x'41' WHERE title = 'b2'"},
      {"blob album title", "UPDATE albums SET title = x'42' WHERE title = 'B'"},
      {"album year out of range", "UPDATE albums SET year = -1 WHERE title = 'b'"},
  };
  for (const auto& [what, sql] : odd) {
    // Each odd value is written inside a savepoint, so the next case starts again from the data
    // stored above.
    exec_ok(db, "SAVEPOINT odd");
    exec_ok(db, sql);
    same(what);
    exec_ok(db, "ROLLBACK TO odd");
    // ROLLBACK TO undoes the changes but leaves the savepoint itself open. Without the RELEASE,
    // the savepoints of the cases would pile up inside a transaction that stays open.
    exec_ok(db, "RELEASE odd");
  }
}

TEST_F(Views, CompilationArtistTexts) {
  struct Case {
    std::optional<std::string> artist;
    bool compilation;
  };
  // The words count in either case and inside a longer text, as in "Best Compilations". The
  // abbreviation counts with its dots but not as a bare "VA", and a missing artist is no
  // compilation.
  const std::vector<Case> cases = {
      {"Various Artists", true},
      {"Best Compilations", true},
      {"Motion Picture Soundtrack", true},
      {"V.A.", true},
      {"VA", false},
      {"VARIOUS", true},
      {std::nullopt, false},
      {"Ann", false},
      {"\xC3\x89tudes SOUNDTRACK", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_compilation_artist(c.artist), c.compilation) << c.artist.value_or("NULL");
}

// Each case puts its tracks in one folder, lets sync_album_rows make the album row from them and
// then checks which artist the row got. A guest named after "feat.", "ft." or "featuring" must
// neither split the album nor turn it into a compilation.
TEST_F(Views, GuestCreditsMakeNoCompilation) {
  struct Case {
    std::vector<std::string> artists;  // of one album's tracks, in one folder, without album artist
    std::optional<std::string> album_artist;
    bool compilation;
  };
  // In the first case the seven different texts share the main artist A, which gives one album by
  // A with seven tracks. "B feat. A" has the main artist B, so beside "A" there are two artists
  // and the row gets none. "The Feathers" and "Leftfield" show that "feat" and "ft" inside a word
  // mark no guest.
  const std::vector<Case> cases = {
      {{"A", "A feat. B", "A ft. C", "A (feat. D)", "A Featuring E", "A [ft. F]", "A FT G"}, "A", false},
      {{"A feat. B", "A feat. C"}, "A", false},
      {{"A", "B"}, std::nullopt, true},
      {{"A", "B feat. A"}, std::nullopt, true},
      {{"The Feathers", "The Feathers"}, "The Feathers", false},
      {{"Left", "Leftfield"}, std::nullopt, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The number keeps the titles apart, because the albums of earlier cases stay in the library
    // and in the list.
    const std::string title = "Album " + std::to_string(i);
    for (size_t k = 0; k < c.artists.size(); ++k)
      add("t" + std::to_string(k), c.artists[k], title,
          "path = '/c" + std::to_string(i) + "/" + std::to_string(k) + ".flac'");
    ASSERT_TRUE(sync_album_rows(db, title, "/c" + std::to_string(i) + "/").ok());
    auto list = album_list_query(db);
    ASSERT_TRUE(list.ok()) << list.error().full();
    // The title's rows are gathered first so that an album split in two shows up as a wrong count,
    // rather than passing by its first half.
    std::vector<AlbumSummary> of_title;
    for (const auto& a : *list)
      if (a.title == title) of_title.push_back(a);
    ASSERT_EQ(of_title.size(), 1u) << title << ": one album";
    EXPECT_EQ(of_title[0].artist, c.album_artist) << title;
    EXPECT_EQ(of_title[0].track_count, c.artists.size()) << title;
    EXPECT_EQ(of_title[0].is_compilation, c.compilation) << title;
  }
  EXPECT_EQ(tb::json::dump(serialize_album_summaries(*album_list_query(db))),
            tb::json::dump(serialize_album_summaries(*album_list_statement(db))));
  // A guest marker splits the text only with a name on both sides of it. Otherwise the text comes
  // back unchanged, which avoids an empty main artist.
  EXPECT_EQ(main_artist("A feat."), "A feat.");  // no guest named
  EXPECT_EQ(main_artist(" feat. B"), " feat. B");
}

// The rows an older library kept by title alone are made by title and artist once, at open.
TEST_F(Views, AlbumRowsOfAnOlderLibraryFollowTheirArtists) {
  // Only A's row exists at first, as in a library that kept one row per title, while B's track has
  // the same album title. The fix has to add a row for B.
  int64_t old = album("Greatest Hits", std::string("A"));
  add("a", "A", "Greatest Hits", "path = '/A/1.flac'");
  add("b", "B", "Greatest Hits", "path = '/B/1.flac'");
  // This row has no artist but a picture of its own. It is expected to remain beside the new
  // "Kept" row made for K.
  int64_t kept = album("Kept", std::nullopt);
  exec_ok(db, "UPDATE albums SET art_path = '/k.jpg' WHERE id = " + std::to_string(kept));
  add("k", "K", "Kept", "path = '/K/1.flac'");
  ASSERT_TRUE(fix_album_rows(db).ok());
  EXPECT_EQ(column(db, "SELECT title || '/' || COALESCE(artist, '-') FROM albums ORDER BY title, artist"),
            (Strings{"Greatest Hits/A", "Greatest Hits/B", "Kept/-", "Kept/K"}));
  // A's row keeps its id through the fix, so whatever refers to the album by id still finds it.
  EXPECT_EQ(scalar(db, "SELECT id FROM albums WHERE artist = 'A'"), std::to_string(old));
}

TEST_F(Views, SameTitledAlbumsOfTwoArtistsAreTwoAlbums) {
  // Three rows share one title, so what separates their tracks is the artist: the album artist if
  // there is one, else the track's main artist. The row without an artist takes the tracks of
  // several artists that share a folder.
  int64_t a = album("Greatest Hits", std::string("A"));
  int64_t b = album("Greatest Hits", std::string("B"));
  int64_t various = album("Greatest Hits", std::nullopt);
  int64_t t1 = add("one", "A", "Greatest Hits", "disc_no = 1, track_no = 2, path = '/A/1.flac'");
  int64_t t2 = add("two", "B", "Greatest Hits", "disc_no = 1, track_no = 1, path = '/B/2.flac'");
  int64_t t3 = add("zero", "B", "Greatest Hits", "path = '/B/0.flac'");
  // A guest's track on A's album, credited to A as album artist; another credited "feat." in A's folder.
  int64_t t4 = add("guest", "G", "Greatest Hits", "album_artist = 'A', disc_no = 1, track_no = 3");
  int64_t t5 = add("feat", "A feat. G", "Greatest Hits", "disc_no = 1, track_no = 4, path = '/A/5.flac'");
  // A compilation tagged without album artist: its tracks share a folder.
  int64_t t6 = add("c1", "X", "Greatest Hits", "track_no = 1, path = '/V/1.flac'");
  int64_t t7 = add("c2", "Y", "Greatest Hits", "track_no = 2, path = '/V/2.flac'");
  add("elsewhere", "A", "Other", "path = '/A/9.flac'");
  // The order is track 2, 3, 4 on disc 1. The guest's track belongs here through its album artist
  // A, and "A feat. G" through its main artist; A's track on "Other" stays out.
  EXPECT_EQ(ids(album_tracks_query(db, a)), (std::vector<int64_t>{t1, t4, t5}));
  // t3 has neither disc nor track number and comes before t2: SQLite sorts NULL ahead of numbers.
  EXPECT_EQ(ids(album_tracks_query(db, b)), (std::vector<int64_t>{t3, t2}));
  EXPECT_EQ(ids(album_tracks_query(db, various)), (std::vector<int64_t>{t6, t7}));
  EXPECT_EQ(ids(album_own_tracks_query(db, b)), (std::vector<int64_t>{t3, t2}));
  // An id without an album row gives an empty list, not an error, unlike the renames and the art
  // update further down.
  EXPECT_EQ(ids(album_tracks_query(db, 999)), std::vector<int64_t>{});
  // The counts in the list have to follow the same rules of belonging as the track queries above:
  // 3 + 2 + 2 makes the seven tracks with this title.
  auto list = album_list_query(db);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(find(*list, a)->track_count, 3u);
  EXPECT_EQ(find(*list, b)->track_count, 2u);
  EXPECT_EQ(find(*list, various)->track_count, 2u);
  EXPECT_EQ(tb::json::dump(serialize_album_summaries(*list)),
            tb::json::dump(serialize_album_summaries(*album_list_statement(db))));

  int64_t null_row = album("Twice", std::nullopt);
  int64_t x_row = album("Twice", std::string("X"));
  EXPECT_NE(null_row, x_row);
  auto found = album_id_by_title(db, "Twice");
  ASSERT_TRUE(found.ok());
  // With two rows for one title, the lookup answers with the one that has an artist, which here is
  // also the one created last.
  EXPECT_EQ(*found, x_row);
  // The lookup by title is case-sensitive, and finding nothing is a success with an empty value,
  // so callers have to check both the result and the optional inside it.
  auto none = album_id_by_title(db, "twice");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(Views, AlbumListSortsBySortAlbumIgnoringAsciiCase) {
  album("b-side", std::nullopt);
  album("The Album", std::nullopt);
  album("Apple", std::nullopt);
  // The sort text of a track places its album: "Album, The" comes before "Apple", while the bare
  // title "The Album" would put it last, after "b-side".
  add("x", {}, "The Album", "sort_album = 'Album, The'");
  auto list = album_list_query(db);
  ASSERT_TRUE(list.ok());
  Strings order;
  for (const auto& a : *list) order.push_back(a.title);
  EXPECT_EQ(order, (Strings{"The Album", "Apple", "b-side"}));
}

TEST_F(Views, ArtistAndAlbumArtistLists) {
  int64_t beatles = artist("The Beatles");
  int64_t ann = artist("Ann");
  int64_t idle = artist("Idle");
  add("t1", "The Beatles", "Abbey Road", "sort_artist = 'Beatles, The'");
  add("t2", "The Beatles", "Help");
  add("t3", "Ann", "Help", "album_artist = 'The Beatles'");
  add("a1", "x", "Gold", "album_artist = 'ABBA'");
  add("a2", "x", "Arrival", "album_artist = 'Abba'");
  add("a3", "x", "Arrival", "album_artist = 'Abba'");
  add("e1", "x", "E", "album_artist = ''");
  auto artists = artist_list_query(db);
  ASSERT_TRUE(artists.ok()) << artists.error().full();
  // Only the three names with a row in the artists table are listed. "x" appears on five tracks
  // but has no row, and "Idle" is listed with zero counts although no track names it.
  ASSERT_EQ(artists->size(), 3u);
  EXPECT_EQ((*artists)[0].id, ann);
  EXPECT_EQ((*artists)[1].id, beatles);      // sorted under B by its sort text
  EXPECT_EQ((*artists)[1].track_count, 2u);  // the album-artist credit does not count
  EXPECT_EQ((*artists)[1].album_count, 2u);
  EXPECT_EQ((*artists)[2].id, idle);
  EXPECT_EQ((*artists)[2].track_count, 0u);

  auto aa = album_artist_list_query(db);
  ASSERT_TRUE(aa.ok()) << aa.error().full();
  ASSERT_EQ(aa->size(), 3u);
  // ABBA and Abba are separate rows next to each other; the empty text is not listed.
  EXPECT_EQ((*aa)[0].name.size(), 4u);
  EXPECT_EQ((*aa)[1].name.size(), 4u);
  EXPECT_NE((*aa)[0].name, (*aa)[1].name);
  // Ignoring case, ABBA and Abba are equal, so either may come first; the check picks the right
  // one by name instead of by index.
  const ArtistSummary& abba = (*aa)[0].name == "Abba" ? (*aa)[0] : (*aa)[1];
  // This list is drawn from the album artist texts on the tracks. Abba has no row in the artists
  // table, and its id reads 0.
  EXPECT_EQ(abba.id, 0);
  EXPECT_EQ(abba.track_count, 2u);  // the columns come as (name, album_count, track_count)
  EXPECT_EQ(abba.album_count, 1u);
  EXPECT_EQ((*aa)[2].name, "The Beatles");

  EXPECT_EQ(tb::json::dump(serialize_artist_summaries({abba})),
            R"([{"id":0,"name":"Abba","track_count":2,"album_count":1}])");
}

TEST_F(Views, RenamesChangeTheRowAndItsTracks) {
  int64_t a = album("Old", std::string("Ann"));
  int64_t mine = add("mine", "Ann", "Old");
  int64_t credited = add("credited", "Guest", "Old", "album_artist = 'Ann'");
  int64_t other = add("other", "Bob", "Old", "path = '/bob/1.flac'");
  // The count is of tracks, not of the album row: "mine" belongs by its artist and "credited" by
  // its album artist. Bob's track has the same album title but keeps it.
  auto n = rename_album_rows(db, a, "New");
  ASSERT_TRUE(n.ok()) << n.error().full();
  EXPECT_EQ(*n, 2);
  // The rename also writes the new title into sort_album. An old sort text left there would keep
  // the album sorted under its former name.
  EXPECT_EQ(column(db, "SELECT album || '/' || COALESCE(sort_album, '-') FROM tracks ORDER BY id"),
            (Strings{"New/New", "New/New", "Old/-"}));
  EXPECT_EQ(scalar(db, "SELECT title FROM albums WHERE id = " + std::to_string(a)), "New");
  (void)mine, (void)credited, (void)other;

  // An album row without an artist (a compilation tagged without album artist) renames its tracks.
  int64_t loose = album("Loose", std::nullopt);
  add("l1", "A", "Loose");
  add("l2", "B", "Loose");
  auto m = rename_album_rows(db, loose, "Tight");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 2);

  int64_t ar = artist("Ann");
  add("aa-only", "Zed", "Z", "album_artist = 'Ann'");
  // Only tracks whose artist is Ann change, so the count is 1. "aa-only" names her as album artist
  // alone and keeps the old text.
  auto k = rename_artist_rows(db, ar, "Anna");
  ASSERT_TRUE(k.ok()) << k.error().full();
  EXPECT_EQ(*k, 1);
  EXPECT_EQ(scalar(db, "SELECT artist || '/' || sort_artist FROM tracks WHERE title = 'mine'"), "Anna/Anna");
  EXPECT_EQ(scalar(db, "SELECT album_artist FROM tracks WHERE title = 'aa-only'"), "Ann");

  // A missing row fails while the album is being loaded, before anything is written, and the error
  // says so. The artist rename behaves the same way.
  auto gone = rename_album_rows(db, 999, "x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "loading album");
  auto gone2 = rename_artist_rows(db, 999, "x");
  ASSERT_FALSE(gone2.ok());
  EXPECT_EQ(gone2.error().message(), "loading artist");
}

// A failure after the row update must not leave tracks pointing at a title no album row has.
TEST_F(Views, FailedRenameOrArtUpdateChangesNothing) {
  int64_t a = album("Old", std::string("Ann"));
  add("t", "Ann", "Old");
  int64_t ar = artist("Ann");
  // The trigger aborts updates of tracks while the album and artist rows stay writable. The
  // renames thus fail at their second step, and the old title and name read back below show that
  // the first step was rolled back.
  exec_ok(db,
          "CREATE TRIGGER no_track_writes BEFORE UPDATE ON tracks BEGIN SELECT RAISE(ABORT, 'tracks are "
          "read-only'); END");

  auto r = rename_album_rows(db, a, "New");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "renaming album tracks");
  EXPECT_EQ(scalar(db, "SELECT title FROM albums WHERE id = " + std::to_string(a)), "Old");

  auto s = rename_artist_rows(db, ar, "Anna");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "renaming artist tracks");
  EXPECT_EQ(scalar(db, "SELECT name FROM artists WHERE id = " + std::to_string(ar)), "Ann");

  // The first trigger has to go before the art update is tried. Now tracks are writable and albums
  // are not, so the failure is bound to come from the album row, and no track may be left with the
  // new picture.
  exec_ok(db, "DROP TRIGGER no_track_writes");
  exec_ok(db,
          "CREATE TRIGGER no_album_writes BEFORE UPDATE ON albums BEGIN SELECT RAISE(ABORT, 'albums are "
          "read-only'); END");
  auto art = set_album_art(db, a, "/p.jpg");
  ASSERT_FALSE(art.ok());
  EXPECT_EQ(art.error().message(), "updating album row art");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM tracks WHERE art_path IS NOT NULL"), "0");
  // A failed call must also end its own transaction; one left open would swallow the writes that
  // follow on this connection.
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(Views, RenameOntoAnExistingPairFailsBeforeTouchingTracks) {
  album("Taken", std::string("Ann"));
  int64_t a = album("Old", std::string("Ann"));
  add("t", "Ann", "Old");
  auto r = rename_album_rows(db, a, "Taken");
  ASSERT_FALSE(r.ok());
  // The message names the album row step, not "renaming album tracks": a second ("Taken", "Ann")
  // row is refused there, so the tracks are not reached.
  EXPECT_EQ(r.error().message(), "renaming album");
  EXPECT_EQ(scalar(db, "SELECT album FROM tracks"), "Old");
}

TEST_F(Views, SetAlbumArtReachesOnlyTheAlbumsOwnTracks) {
  int64_t a = album("Hits", std::string("A"));
  int64_t b = album("Hits", std::string("B"));
  add("1", "A", "Hits", "path = '/A/1.flac'");
  add("2", "B", "Hits", "path = '/B/2.flac'");
  add("3", "C", "Other");
  add("4", "G", "Hits", "album_artist = 'A'");
  auto n = set_album_art(db, a, "/art.jpg");
  ASSERT_TRUE(n.ok()) << n.error().full();
  // Two tracks get the picture: "1" by its artist A and "4", whose artist is G, by its album
  // artist A. B's album has the same title but keeps a null picture on its row and its track.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(scalar(db, "SELECT art_path FROM albums WHERE id = " + std::to_string(a)), "/art.jpg");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM albums WHERE art_path IS NULL AND id = " + std::to_string(b)),
            "1");
  // The inner query sorts the titles before group_concat joins them, so that the expected text
  // doesn't depend on the order in which rows are stored.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(title) FROM (SELECT title FROM tracks WHERE art_path = '/art.jpg' "
                   "ORDER BY title)"),
            "1,4");
  auto missing = set_album_art(db, 77, "/x.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "album 77 not found");
}

TEST_F(Views, AlbumSummaryJsonKeepsEveryKeyInOrder) {
  // The values are given in the order of the struct's fields. A field inserted in the middle would
  // shift the ones after it, so this line and the expected JSON have to change along with the
  // struct.
  AlbumSummary a{5, "T", std::nullopt, 1999, std::nullopt, 2, 61000, true, 3};
  EXPECT_EQ(tb::json::dump(serialize_album_summaries({a})),
            R"([{"id":5,"title":"T","artist":null,"year":1999,"art_path":null,"track_count":2,)"
            R"("duration_ms":61000,"is_compilation":true,"distinct_artists":3}])");
  EXPECT_EQ(tb::json::dump(serialize_album_summaries({})), "[]");
}

TEST_F(Views, BadStoredValuesFailTheWholeList) {
  album("A", std::nullopt);
  // A negative year doesn't fit the unsigned field. The list fails as a whole instead of skipping
  // the row, so a caller can't mistake a shortened list for the full library.
  exec_ok(db, "UPDATE albums SET year = -1");
  auto r = album_list_query(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "collecting albums");
}

// ---- playlists ----

TEST_F(Views, AppendTakesTheNextPositionAndSkipsDuplicates) {
  int64_t a = add("a"), b = add("b"), c = add("c");
  auto p = insert_playlist(db, "");
  ASSERT_TRUE(p.ok());
  // Adding b a second time succeeds but changes nothing: it keeps position 1 and leaves no gap, so
  // c stays at 2.
  for (int64_t t : {a, b, c, b}) ASSERT_TRUE(append_playlist_track(db, *p, t).ok());
  std::string pos =
      "SELECT track_id || '@' || position FROM playlist_tracks WHERE playlist_id = " + std::to_string(*p) +
      " ORDER BY position";
  auto at = [](int64_t id, int p) { return std::to_string(id) + "@" + std::to_string(p); };
  EXPECT_EQ(column(db, pos), (Strings{at(a, 0), at(b, 1), at(c, 2)}));
  // Leaves a gap, as removing entries could. The next track goes to the highest position plus one,
  // 5 + 1 = 6; counting the rows would give 3 and put d ahead of c.
  exec_ok(db, "UPDATE playlist_tracks SET position = 5 WHERE track_id = " + std::to_string(c));
  int64_t d = add("d");
  ASSERT_TRUE(append_playlist_track(db, *p, d).ok());
  EXPECT_EQ(column(db, pos), (Strings{at(a, 0), at(b, 1), at(c, 5), at(d, 6)}));

  // Unlike a duplicate, an unknown track is an error, and so is an unknown playlist.
  auto bad = append_playlist_track(db, *p, 9999);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "appending playlist track");
  auto bad2 = append_playlist_track(db, 9999, a);
  ASSERT_FALSE(bad2.ok());
}

TEST_F(Views, PlaylistRowsAndJson) {
  auto p1 = insert_playlist(db, "same");
  auto p2 = insert_playlist(db, "same");
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_NE(*p1, *p2);
  // The flag is stored as 2 to show that it reads as true when it is not exactly 1. The fixed
  // creation times replace those set on insert, so that the JSON below can be compared as text.
  exec_ok(db, "UPDATE playlists SET is_smart = 2, rules_json = '[]', created_at = 100 WHERE id = " +
                  std::to_string(*p2));
  exec_ok(db, "UPDATE playlists SET created_at = 50 WHERE id = " + std::to_string(*p1));
  ASSERT_TRUE(append_playlist_track(db, *p1, add("x")).ok());
  auto st = db.prepare(
      "SELECT p.id, p.name, p.is_smart, p.rules_json, p.created_at, (SELECT COUNT(*) FROM playlist_tracks pt "
      "WHERE pt.playlist_id = p.id) FROM playlists p ORDER BY p.id");
  ASSERT_TRUE(st.ok());
  auto rows = collect_playlist_rows(*st);
  ASSERT_TRUE(rows.ok()) << rows.error().full();
  EXPECT_EQ(tb::json::dump(serialize_playlist_summaries(*rows)),
            "[{\"id\":" + std::to_string(*p1) +
                R"(,"name":"same","is_smart":false,"rules_json":null,"created_at":50,"track_count":1},)"
                "{\"id\":" +
                std::to_string(*p2) +
                R"(,"name":"same","is_smart":true,"rules_json":"[]","created_at":100,"track_count":0}])");

  // A query without rows gives an empty list and no error. The ids otherwise keep the statement's
  // own order, here descending.
  auto none = db.prepare("SELECT id FROM playlists WHERE 0");
  ASSERT_TRUE(none.ok());
  auto empty = collect_id_rows(*none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto some = db.prepare("SELECT id FROM playlists ORDER BY id DESC");
  EXPECT_EQ(*collect_id_rows(*some), (std::vector<int64_t>{*p2, *p1}));
}

// ---- health ----

TEST_F(Views, HealthReportListsChecksInOrder) {
  auto empty = library_health_report(db);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // No artist, album, year or genre, zero duration and no artwork: six issues for one track.
  int64_t bare = add("Fine Title", {}, {}, "duration_ms = 0");
  // Complete but for an empty artist text, a generic title and a file that isn't there, so three
  // checks should list it.
  add("Track 7", std::string(""), std::string("Al"),
      "year = 1, genre = 'g', art_path = '/a', album_artist = 'A', duration_ms = 187000, rating = 4, loved = "
      "1");
  auto r = library_health_report(db);
  ASSERT_TRUE(r.ok()) << r.error().full();
  Strings kinds;
  for (const auto& h : *r) kinds.push_back(h.kind + ":" + h.title);
  // The issues come check by check and, within a check, in the order the tracks were added. An
  // empty artist counts as missing just like a null one, and one track may appear under several
  // checks.
  EXPECT_EQ(kinds, (Strings{"missing_artist:Fine Title", "missing_artist:Track 7", "missing_album:Fine Title",
                            "missing_year:Fine Title", "missing_genre:Fine Title", "zero_duration:Fine Title",
                            "generic_title:Track 7", "missing_art:Fine Title", "missing_file:Fine Title",
                            "missing_file:Track 7"}));
  EXPECT_EQ((*r)[0].track_id, bare);
  EXPECT_FALSE((*r)[0].artist);
  EXPECT_EQ((*r)[1].artist, "");  // the empty text, not null
  EXPECT_EQ(tb::json::dump(to_json((*r)[1])),
            "{\"kind\":\"missing_artist\",\"label\":\"Missing artist\",\"track_id\":" +
                std::to_string((*r)[1].track_id) +
                R"(,"title":"Track 7","artist":"","detail":"no artist tag","duration_ms":187000,"rating":4,)"
                R"("loved":true,"track_no":null})");
  // Every issue carries its track's own duration, rating and loved mark.
  for (const auto& h : *r) {
    SCOPED_TRACE(h.kind + ":" + h.title);
    // The two tracks have different values, so a check that read a wrong column or left out these
    // fields would be noticed.
    const bool generic = h.title == "Track 7";
    EXPECT_EQ(h.duration_ms, generic ? 187000u : 0u);
    EXPECT_EQ(h.rating, generic ? 4u : 0u);
    EXPECT_EQ(h.loved, generic);
  }
}

TEST_F(Views, HealthGenericTitlesAndAlbumArtistConsistency) {
  auto good = "year = 1, genre = 'g', art_path = '/a'";
  // Case doesn't matter, and text may follow "Untitled". "Track7" without a space and "My Untitled
  // Song" are not generic, which is why only five of the seven titles are expected below.
  for (const char* t : {"Track 7", "track 12", "Untitled", "Untitled (demo)", "Audio Track 3", "Track7",
                        "My Untitled Song"}) {
    add(t, "A", "Solo", good);
  }
  add("c1", "A", "Consistent", std::string(good) + ", album_artist = 'A'");
  // No album artist beside "A" is not a contradiction, so "Consistent" isn't reported. "Split" has
  // both A and B, and then each of its tracks is listed.
  add("c2", "A", "Consistent", good);
  add("i1", "X", "Split", std::string(good) + ", album_artist = 'A'");
  add("i2", "X", "Split",
      std::string(good) + ", album_artist = 'B', duration_ms = 61000, rating = 2, loved = 1");
  exec_ok(db, "UPDATE tracks SET unavailable = 1 WHERE title = 'c1'");
  auto r = library_health_report(db);
  ASSERT_TRUE(r.ok());
  Strings kinds;
  // The tracks here have no files: the missing-file check has a test of its own.
  for (const auto& h : *r)
    if (h.kind != "missing_file") kinds.push_back(h.kind + ":" + h.title);
  EXPECT_EQ(kinds, (Strings{"generic_title:Track 7", "generic_title:track 12", "generic_title:Untitled",
                            "generic_title:Untitled (demo)", "generic_title:Audio Track 3", "unavailable:c1",
                            "inconsistent_album_artist:i1", "inconsistent_album_artist:i2"}));
  // The album check reads its columns through its own alias, as the others do.
  EXPECT_EQ(r->back().duration_ms, 61000u);
  EXPECT_EQ(r->back().rating, 2u);
  EXPECT_TRUE(r->back().loved);
}

TEST_F(Views, HealthChecksStopAt500RowsEach) {
  // The recursive query makes 700 tracks that lack only an artist and a file, enough to pass the
  // limit of 500 in two checks at once.
  exec_ok(db,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
          "INSERT INTO tracks(path, title, duration_ms, format, year, genre, album, art_path) "
          "SELECT '/p/' || i, 't' || i, 1, 'MP3', 1, 'g', 'a', '/x' FROM n");
  auto r = library_health_report(db);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1000u);  // no artist, and no file: 500 of each
  EXPECT_EQ(r->front().kind, "missing_artist");
  // The counts go past the list: every flagged track, and only the checks that flag any.
  auto counts = library_health_counts(db);
  ASSERT_TRUE(counts.ok()) << counts.error().full();
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ(
      tb::json::dump(serialize_health_counts(*counts)),
      R"([{"kind":"missing_artist","label":"Missing artist","detail":"no artist tag","count":700},)"
      R"({"kind":"missing_file","label":"Missing files","detail":"the file is gone; remove the track from )"
      R"(the library or put the file back","count":700}])");
  // Every second track loses its year, so 350 are flagged. Those same rows get track number 3,
  // which lets the loop below expect it on each missing_year issue.
  exec_ok(db, "UPDATE tracks SET year = NULL, track_no = 3 WHERE id % 2 = 0");
  counts = library_health_counts(db);
  ASSERT_TRUE(counts.ok());
  ASSERT_EQ(counts->size(), 3u);
  EXPECT_EQ((*counts)[1].kind, "missing_year");
  EXPECT_EQ((*counts)[1].count, 350);
  // The listed issues carry the track number, for the list's "#" column.
  r = library_health_report(db);
  ASSERT_TRUE(r.ok());
  for (const auto& h : *r) {
    if (h.kind == "missing_year") {
      EXPECT_EQ(h.track_no, 3u);
    }
  }
  EXPECT_EQ(r->back().kind, "missing_file");
}

// A track whose file is gone is listed wherever it lay, also outside every music folder; a track on an
// unmounted volume has its own check.
TEST_F(Views, HealthListsTracksWhoseFilesAreGone) {
  const std::string here = dir_.file("here.flac");
  exec_ok(db,
          "INSERT INTO tracks(path, title, artist, album, year, genre, art_path, duration_ms, format) VALUES "
          "('" +
              here +
              "', 'Here', 'A', 'B', 1, 'g', '/a', 1, 'flac'), "
              "('/no/such/folder/gone.flac', 'Gone', 'A', 'B', 1, 'g', '/a', 1, 'flac')");
  exec_ok(db,
          "INSERT INTO tracks(path, title, artist, album, year, genre, art_path, duration_ms, format, "
          "device_id, unavailable) VALUES ('/media/usb/x.flac', 'Away', 'A', 'B', 1, 'g', '/a', 1, 'flac', "
          "'usb', 1)");
  { std::ofstream(here) << "x"; }
  auto r = library_health_report(db);
  ASSERT_TRUE(r.ok()) << r.error().full();
  Strings kinds;
  for (const auto& h : *r) kinds.push_back(h.kind + ":" + h.title);
  // "Away" has no file at its path either, but is listed only as unavailable. Counting it as gone
  // too would tell the user to remove a track that comes back with its volume.
  EXPECT_EQ(kinds, (Strings{"unavailable:Away", "missing_file:Gone"}));
  EXPECT_EQ(r->back().label, "Missing files");
  auto counts = library_health_counts(db);
  ASSERT_TRUE(counts.ok()) << counts.error().full();
  Strings counted;
  for (const auto& h : *counts) counted.push_back(h.kind + ":" + std::to_string(h.count));
  EXPECT_EQ(counted, (Strings{"unavailable:1", "missing_file:1"}));
}

TEST_F(Views, HealthFailureReturnsTheBareError) {
  add("t");
  exec_ok(db, "UPDATE tracks SET title = CAST(x'00ff' AS BLOB)");
  auto r = library_health_report(db);
  ASSERT_FALSE(r.ok());
  // The chain holds just the original error, with no context added on top, whereas
  // album_list_query puts "collecting albums" over its own.
  EXPECT_EQ(r.error().chain().size(), 1u);
}

// ---- categories ----

TEST_F(Views, FormatAndDecadeRows) {
  // The collectors step through any statement with a name or decade, a track count and an album
  // count in that order, so literal VALUES can stand in for a library. SQLite names such columns
  // column1, column2 and so on.
  auto st = db.prepare(
      "SELECT column1, column2, column3 FROM (VALUES "
      "('flac',1,1),('Flac',2,1),('FLAC',3,2),('MP3',1,1),('AAC',1,1),"
      "('OGG',1,1),('OPUS',1,1),('FLAC "
      "',1,1),('WavPack',1,1),('wv',1,1),('WAVE',1,1),('aiff',1,1),('ALAC',1,1),"
      "('ape',1,1),('wav',1,1))");
  ASSERT_TRUE(st.ok());
  auto rows = collect_format_rows(*st);
  ASSERT_TRUE(rows.ok()) << rows.error().full();
  Strings lossless;
  for (const auto& c : *rows)
    if (c.is_lossless) lossless.push_back(c.name);
  // The whole name has to match, apart from case: "FLAC" with a trailing space is not recognized,
  // nor is "WAVE", although "wav" is. The rows themselves keep their original spelling.
  EXPECT_EQ(lossless, (Strings{"flac", "Flac", "FLAC", "WavPack", "wv", "aiff", "ALAC", "ape", "wav"}));

  // The decade is the number followed by "s", so 2020 gives "2020s". Zero and negative decades are
  // still listed, as "0s" and "-10s", not dropped or refused.
  auto dec =
      db.prepare("SELECT column1, column2, column3 FROM (VALUES (2020, 4, 2), (0, 1, 1), (-10, 1, 1))");
  auto decades = collect_decade_rows(*dec);
  ASSERT_TRUE(decades.ok());
  EXPECT_EQ(tb::json::dump(serialize_categories(*decades)),
            R"([{"name":"2020s","track_count":4,"album_count":2,"is_lossless":false},)"
            R"({"name":"0s","track_count":1,"album_count":1,"is_lossless":false},)"
            R"({"name":"-10s","track_count":1,"album_count":1,"is_lossless":false}])");

  // A track count below zero doesn't fit its unsigned field and fails the collection instead of
  // wrapping round to a huge number.
  auto neg = db.prepare("SELECT 'FLAC', -1, 0");
  EXPECT_FALSE(collect_format_rows(*neg).ok());

  EXPECT_EQ(tb::json::dump(serialize_folder_nodes({FolderNode{"Music", "/home/u/Music", 3, true}})),
            R"([{"name":"Music","path":"/home/u/Music","track_count":3,"has_children":true}])");
  EXPECT_EQ(tb::json::dump(serialize_folder_nodes({})), "[]");
}

}  // namespace
