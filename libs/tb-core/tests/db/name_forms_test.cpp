// One name written with composed and with decomposed accents is one artist, one album artist and one
// album: names are stored in Unicode normal form C, also those a library stored before.
#include <gtest/gtest.h>

#include "query_fixture.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace name_forms {

// The two spellings print alike but differ in bytes, and the tests follow them along two routes
// into the database. The first test writes tracks through the library's own functions and expects
// the list queries to give one row per name. The second plants rows by plain SQL, as they would
// look without normalising, then runs fix_name_forms and reads the tables back. Both take the
// composed spelling as the form that must remain.
const std::string kComposed = "Sigur R\xC3\xB3s";     // ó as one code point
const std::string kDecomposed = "Sigur Ro\xCC\x81s";  // o and a combining acute accent

class NameForms : public QueryDb {
 protected:
  // Two tracks of one album folder, the name spelled one way on each.
  void add_pair(const std::string& field) {
    // The composed spelling goes in first and the decomposed one second, so the second pass has to
    // find the row the first one made.
    for (const std::string& name : {kComposed, kDecomposed}) {
      ++files_;
      NewTrack t = new_track("/m/" + std::to_string(files_) + ".flac", "Song " + std::to_string(files_));
      t.artist = "Band";
      t.album = "Takk";
      if (field == "artist") t.artist = name;
      if (field == "album_artist") t.album_artist = name;
      if (field == "album") t.album = name;
      // A failed ASSERT here returns from add_pair alone; the calling test goes on and reports
      // wrong rows afterwards.
      ASSERT_TRUE(upsert_track(db, t).ok());
      ASSERT_TRUE(get_or_create_artist(db, *t.artist).ok());
      if (t.album_artist) {
        ASSERT_TRUE(get_or_create_artist(db, *t.album_artist).ok());
      }
      ASSERT_TRUE(sync_album_rows(db, *t.album, "/m/").ok());
    }
  }
  // Runs on across calls within a test, so paths never repeat: the three cases use files 1 and 2,
  // 3 and 4, then 5 and 6.
  int files_ = 0;
};

TEST_F(NameForms, OneRowPerNameWhateverItsForm) {
  // The lambda captures nothing, which lets the unary plus in the case table turn it into a plain
  // function pointer. The three list lambdas share one signature and could not sit in one table
  // otherwise.
  auto artists = [](Connection& c) -> tb::Result<std::vector<std::string>> {
    TB_TRY_ASSIGN(auto list, artist_list_query(c));
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.name + ":" + std::to_string(a.track_count));
    return out;
  };
  auto album_artists = [](Connection& c) -> tb::Result<std::vector<std::string>> {
    TB_TRY_ASSIGN(auto list, album_artist_list_query(c));
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.name + ":" + std::to_string(a.track_count));
    return out;
  };
  auto albums = [](Connection& c) -> tb::Result<std::vector<std::string>> {
    TB_TRY_ASSIGN(auto list, album_list_query(c));
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.title + ":" + std::to_string(a.track_count));
    return out;
  };
  const std::vector<std::tuple<std::string, decltype(+artists), std::vector<std::string>>> cases = {
      {"artist", +artists, {kComposed + ":2"}},
      {"album_artist", +album_artists, {kComposed + ":2"}},
      {"album", +albums, {kComposed + ":2"}},
  };
  for (const auto& [field, rows, want] : cases) {
    SCOPED_TRACE(field);
    // Each case starts from empty tables, since tracks left from the case before would add rows
    // and raise the counts.
    exec_ok(db, "DELETE FROM tracks; DELETE FROM artists; DELETE FROM albums;");
    add_pair(field);
    auto got = rows(db);
    ASSERT_TRUE(got.ok()) << got.error().full();
    std::vector<std::string> named;
    // The filter drops filler names such as "Band". Both spellings start with "Sigur", so a
    // second, decomposed row would pass it too and make the comparison fail.
    for (const auto& g : *got)
      if (g.rfind("Sigur", 0) == 0) named.push_back(g);
    EXPECT_EQ(named, want);
  }
}

TEST_F(NameForms, NamesStoredInAnotherFormAreBroughtToOne) {
  // As an older program stored them: every name as the file spelled it.
  exec_ok(db,
          "INSERT INTO tracks(path, title, artist, album, album_artist, duration_ms, format) VALUES "
          "('/m/1.flac', 'Gl\xC3\xB3s\xC3\xB3li', '" +
              kComposed + "', 'Takk', '" + kComposed +
              "', 1, 'flac'), "
              "('/m/2.flac', 'Glo\xCC\x81so\xCC\x81li', '" +
              kDecomposed + "', 'Takk', '" + kDecomposed + "', 1, 'flac')");
  exec_ok(db, "INSERT INTO artists(name) VALUES ('" + kComposed + "'), ('" + kDecomposed + "')");
  exec_ok(db, "INSERT INTO albums(title, artist) VALUES ('Takk', '" + kComposed + "')");
  // Of the two album rows just the decomposed one has a picture, so the row that remains must take
  // its name from one and its art_path from the other.
  exec_ok(db,
          "INSERT INTO albums(title, artist, art_path) VALUES ('Takk', '" + kDecomposed + "', '/takk.jpg')");
  ASSERT_TRUE(fix_name_forms(db).ok());
  // DISTINCT folds the two tracks into one line only if artist, album artist and title agree byte
  // for byte.
  EXPECT_EQ(column(db, "SELECT DISTINCT artist || '|' || album_artist || '|' || title FROM tracks"),
            (std::vector<std::string>{kComposed + "|" + kComposed + "|Gl\xC3\xB3s\xC3\xB3li"}));
  EXPECT_EQ(column(db, "SELECT name FROM artists"), (std::vector<std::string>{kComposed}));
  EXPECT_EQ(column(db, "SELECT artist || '|' || COALESCE(art_path, '-') FROM albums"),
            (std::vector<std::string>{kComposed + "|/takk.jpg"}));
  EXPECT_EQ(nfc_name(kDecomposed), kComposed);
  EXPECT_EQ(nfc_name("plain"), "plain");
  EXPECT_EQ(nfc_name("\xFF\xFE"), "\xFF\xFE");  // not UTF-8: kept as it is
}

}  // namespace name_forms
