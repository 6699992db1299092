// The property-list reader and what the library import takes from its tree.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tb/core/playlist_io/itunes_library.hpp"
#include "tb/core/playlist_io/plist.hpp"

using namespace tb;
using namespace tb::playlist_io;
using Kind = PlistValue::Kind;

namespace {

// Checks the path from property-list text to library data: `parse_plist` builds a tree of values,
// `read_itunes_library` picks tracks and ordinary playlists out of it, and
// `itunes_location_to_path` turns a track's location into a file path. The reader tests cover
// value kinds, exact error texts, entities and nesting depth; the library tests cover which parts
// of a valid tree are used or passed over. This head goes in front of the test bodies that need no
// document type of their own.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The body is not escaped or checked, so a case can pass broken XML on purpose.
std::string doc(const std::string& body) {
  return kHead + body + "\n</plist>\n";
}

// The angle brackets mark success, so a test can compare one string whether the parse worked or
// not.
std::string error_of(const std::string& xml) {
  auto r = parse_plist(xml);
  return r ? "<ok>" : r.error().full();
}

// This is the peak of the process, which never falls, and Linux gives it in KiB. The difference of
// two calls thus shows only growth beyond the highest use so far.
long max_rss_kib() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

TEST(Plist, ReadsEveryValueKindInFileOrder) {
  auto r =
      parse_plist(doc("<dict>\n"
                      "  <key>s</key><string>a &amp; b &#x263A; <![CDATA[<raw>]]></string>\n"
                      "  <key>blank</key><string>  </string>\n"
                      "  <key>empty</key><string/>\n"
                      "  <key>i</key><integer> -42 </integer>\n"
                      "  <key>big</key><integer>18446744073709551615</integer>\n"
                      "  <key>r</key><real>2.5</real>\n"
                      "  <key>t</key><true/>\n"
                      "  <key>f</key><false/>\n"
                      "  <key>d</key><date>2024-01-02T03:04:05Z</date>\n"
                      "  <key>b</key><data>AAEC</data>\n"
                      "  <key>a</key><array><integer>1</integer><dict/></array>\n"
                      "  <key>s</key><string>second</string>\n"
                      "</dict>"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(r->is(Kind::Dict));
  std::vector<std::string> keys;
  // The tree keeps both "s" entries at their places in the file. Only `find` chooses between them.
  for (const auto& [k, v] : r->entries) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"s", "blank", "empty", "i", "big", "r", "t", "f", "d", "b", "a", "s"}));
  // The text is put together from several pieces: the named entity, the character reference
  // U+263A, which is E2 98 BA in UTF-8, and the CDATA section, whose "<raw>" stays text.
  EXPECT_EQ(r->entries[0].value.text, "a & b \xE2\x98\xBA <raw>");
  EXPECT_EQ(r->find("s")->text, "second");  // a repeated key: the last one counts
  // White space inside a string is content and must survive, although the white space between the
  // elements of a dictionary is ignored.
  EXPECT_EQ(r->find("blank")->text, "  ");
  EXPECT_EQ(r->find("empty")->text, "");
  EXPECT_EQ(r->find("i")->integer, -42);
  EXPECT_TRUE(r->find("big")->is(Kind::Integer));
  // The value is 2^64 - 1, which is accepted as an integer but does not fit a signed 64-bit
  // number. Callers have to check `integer` before they use it, even when the kind is Integer.
  EXPECT_FALSE(r->find("big")->integer.has_value());  // above the signed range
  EXPECT_EQ(r->find("r")->real, 2.5);
  EXPECT_TRUE(r->find("t")->boolean);
  EXPECT_FALSE(r->find("f")->boolean);
  EXPECT_EQ(r->find("d")->text, "2024-01-02T03:04:05Z");
  ASSERT_EQ(r->find("a")->items.size(), 2u);
  EXPECT_TRUE(r->find("a")->items[1].is(Kind::Dict));
  // A missing key gives a null pointer and no error, so the result needs a check wherever the key
  // may be absent.
  EXPECT_EQ(r->find("missing"), nullptr);
}

TEST(Plist, MalformedDocumentsFailWithTheirReason) {
  // The document cut off at 80 bytes ends inside the DOCTYPE, and its empty `want` accepts
  // whatever reason is given. Integers may run from -2^63 to 2^64 - 1, and the two range cases lie
  // exactly one step outside. A second key where a value is due is reported as a key without a
  // value.
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {"not XML", "bplist00\x01\x02", "No document element found"},
      {"cut off", doc("<dict><key>a</key>").substr(0, 80), ""},
      {"mismatched tags", doc("<dict></array>"), "Start-end tags mismatch"},
      {"other root", "<list><dict/></list>", "root element is not <plist>"},
      {"no value", "<plist version=\"1.0\"></plist>", "the property list holds no value"},
      {"unknown element", doc("<dict><key>a</key><float>1</float></dict>"), "unexpected element <float>"},
      {"text in a dict", doc("<dict>stray<key>a</key><string/></dict>"), "unexpected text"},
      {"key without value", doc("<dict><key>a</key></dict>"), "dictionary key without a value"},
      {"two keys", doc("<dict><key>a</key><key>b</key><string/></dict>"), "dictionary key without a value"},
      {"value without key", doc("<dict><string>x</string></dict>"), "dictionary value without a key"},
      {"element in a string", doc("<string>a<b/></string>"), "unexpected element <b>"},
      {"bad integer", doc("<integer>12a</integer>"), "invalid integer"},
      {"empty integer", doc("<integer></integer>"), "invalid integer"},
      {"integer beyond 64 bits", doc("<integer>18446744073709551616</integer>"), "invalid integer"},
      {"integer below the signed range", doc("<integer>-9223372036854775809</integer>"), "invalid integer"},
      {"bad real", doc("<real>1.5x</real>"), "invalid real"},
      {"bytes that are not UTF-8", doc("<dict><key>Name</key><string>caf\xE9</string></dict>"),
       "text is not valid UTF-8"},
      {"a key that is not UTF-8", doc("<dict><key>\xFF</key><string/></dict>"), "text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.xml);
    // Needed beside the prefix check, because an empty `want` would also match "<ok>".
    EXPECT_NE(got, "<ok>") << c.name;
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  // The lowest signed value must still pass. It is one above the number refused in the table, so
  // the two together fix the limit.
  EXPECT_EQ(parse_plist(doc("<integer>-9223372036854775808</integer>"))->integer, INT64_MIN);
}

TEST(Plist, EntitiesAreNeverExpanded) {
  // Ten levels of ten references would be 10^9 copies when expanded.
  std::string dtd = "<!DOCTYPE plist [\n  <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    dtd += "  <!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 refers to "lol" without a number, and each later level refers to the one before it.
    // Expanded, lol9 would be 10^9 copies of three letters, about 3 GB.
    for (int j = 0; j < 10; ++j) dtd += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    dtd += "\">\n";
  }
  dtd += "]>\n";
  const std::string xml = "<?xml version=\"1.0\"?>\n" + dtd +
                          "<plist><dict><key>Tracks</key><string>&lol9;</string></dict></plist>";
  // Taken after the text is built, so that the memory for the input is not counted as growth of
  // the parse.
  const long before = max_rss_kib();
  auto r = parse_plist(xml);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->find("Tracks")->text, "&lol9;");  // left as it was written
  // 64 * 1024 KiB is 64 MiB, far above what this short text needs and far below the size of the
  // expansion.
  EXPECT_LT(max_rss_kib() - before, 64 * 1024);
  auto lib = read_itunes_library(*r);
  ASSERT_FALSE(lib.ok());
  // Here the Tracks key holds a string. A value of the wrong kind is reported just like a missing
  // section.
  EXPECT_EQ(lib.error().full(), "no Tracks section");
}

TEST(Plist, ExternalEntitiesAreNotLoaded) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY x SYSTEM \"file:///etc/passwd\"> ]>\n"
      "<plist><string>&x;</string></plist>";
  auto r = parse_plist(xml);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The reference stays as literal text. Had the entity been loaded, the content of the named file
  // would stand here instead.
  EXPECT_EQ(r->text, "&x;");
}

TEST(Plist, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  for (int i = 0; i < 100000; ++i) deep += "</array>";
  // The reader has to stop with an error at some depth, as following 100000 levels by recursion
  // could use up the call stack.
  EXPECT_EQ(error_of(doc(deep)), "nesting too deep");
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "<array>";
  for (int i = 0; i < 100; ++i) fine += "</array>";
  // 100 levels must still work, so the limit may lie anywhere between the two depths tried here.
  EXPECT_EQ(error_of(doc(fine)), "<ok>");
}

TEST(ItunesLibrary, TopLevelShapeIsChecked) {
  // A parse failure gets its own prefix, so that a mistake in a test body cannot pass for one of
  // the shape errors.
  auto read = [](const std::string& body) -> std::string {
    auto tree = parse_plist(doc(body));
    if (!tree) return "parse: " + tree.error().full();
    auto lib = read_itunes_library(*tree);
    return lib ? "<ok>" : lib.error().full();
  };
  EXPECT_EQ(read("<array><dict/></array>"), "not a plist dictionary");
  EXPECT_EQ(read("<dict><key>Playlists</key><array/></dict>"), "no Tracks section");
  EXPECT_EQ(read("<dict><key>Tracks</key><array/></dict>"), "no Tracks section");
  // An empty Tracks dictionary is enough, and Playlists may be absent.
  EXPECT_EQ(read("<dict><key>Tracks</key><dict/></dict>"), "<ok>");
}

TEST(ItunesLibrary, TracksAndOrdinaryPlaylistsAreTaken) {
  // Each track and playlist after the first good one breaks a single rule, and each must be passed
  // over or taken in part without failing the whole read.
  auto tree = parse_plist(doc(
      "<dict><key>Tracks</key><dict>\n"
      "  <key>10</key><dict><key>Track ID</key><integer>10</integer>"
      "<key>Location</key><string>file:///m/a.mp3</string></dict>\n"
      "  <key>11</key><dict><key>Name</key><string>no location</string></dict>\n"
      "  <key>12</key><string>not a track</string>\n"
      "  <key>13</key><dict><key>Location</key><integer>5</integer></dict>\n"
      "</dict>\n"
      "<key>Playlists</key><array>\n"
      "  <dict><key>Name</key><string>Library</string><key>Distinguished Kind</key><integer>4</integer>"
      "<key>Playlist Items</key><array><dict><key>Track ID</key><integer>10</integer></dict></array></dict>\n"
      "  <dict><key>Name</key><string>Recent</string><key>Smart Info</key><data>AA==</data></dict>\n"
      "  <dict><key>Name</key><integer>7</integer></dict>\n"
      "  <string>not a playlist</string>\n"
      "  <dict><key>Name</key><string>Mix</string><key>Whatever</key><true/><key>Playlist Items</key><array>"
      "<dict><key>Track ID</key><integer>10</integer></dict><dict><key>Track "
      "ID</key><string>11</string></dict>"
      "<integer>3</integer><dict><key>Track ID</key><integer>-3</integer></dict>"
      "<dict><key>Track ID</key><integer>9223372036854775808</integer></dict></array></dict>\n"
      "  <dict><key>Name</key><string>Empty</string></dict>\n"
      "</array></dict>"));
  ASSERT_TRUE(tree.ok()) << tree.error().full();
  auto lib = read_itunes_library(*tree);
  ASSERT_TRUE(lib.ok()) << lib.error().full();
  ASSERT_EQ(lib->tracks.size(), 3u);  // the string entry is no track at all
  // The key comes from the dictionary and not from the Track ID inside it; entry 13 has no Track
  // ID and still gets its key.
  EXPECT_EQ(lib->tracks[0].key, "10");
  EXPECT_EQ(lib->tracks[0].location, "file:///m/a.mp3");
  // A track without a usable location stays in the list with an empty optional, which lets the
  // import count it as skipped. Entry 13 has a location of the wrong kind and is treated the same
  // way.
  EXPECT_EQ(lib->tracks[1].location, std::nullopt);
  EXPECT_EQ(lib->tracks[2].key, "13");
  EXPECT_EQ(lib->tracks[2].location, std::nullopt);
  // Left out are the lists marked with Distinguished Kind or Smart Info, the one whose name is not
  // a string, and the array item that is no dictionary.
  ASSERT_EQ(lib->playlists.size(), 2u);
  EXPECT_EQ(lib->playlists[0].name, "Mix");
  // Of the five items, the string id, the bare integer and 2^63, which has no signed value, are
  // dropped. -3 stays, as ids are not checked against the tracks at this stage.
  EXPECT_EQ(lib->playlists[0].track_ids, (std::vector<int64_t>{10, -3}));
  EXPECT_EQ(lib->playlists[1].name, "Empty");
  // A playlist without Playlist Items is still a playlist, with no ids.
  EXPECT_TRUE(lib->playlists[1].track_ids.empty());
}

TEST(ItunesLibrary, LocationsBecomePaths) {
  struct Case {
    const char* location;
    const char* want;  // the path, or the error text
  } cases[] = {
      {"file:///Users/x/a.mp3", "/Users/x/a.mp3"},
      {"file://localhost/C:/a.mp3", "localhost/C:/a.mp3"},
      {"file://file:///m/a.mp3", "/m/a.mp3"},
      {"/m/My%20Song.mp3", "/m/My Song.mp3"},
      {"file:///m/caf%C3%a9+1.mp3", "/m/caf\xC3\xA9+1.mp3"},
      {"file:///m/100%.mp3", "/m/100%.mp3"},
      {"file:///m/a%2", "/m/a%2"},
      {"file:///m/a%zz.mp3", "/m/a%zz.mp3"},
      {"file:///m/%2541.mp3", "/m/%41.mp3"},  // decoded once only
      {"file:///m/%FF.mp3", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"file:///m/x%E2%82", "incomplete utf-8 byte sequence from index 4"},
  };
  for (const auto& c : cases) {
    auto r = itunes_location_to_path(c.location);
    EXPECT_EQ(r ? *r : r.error().full(), c.want) << c.location;
  }
}
