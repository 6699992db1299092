/*
 * Checks how the daemon's settings become its YAML file, and which settings and shares are refused
 * beforehand. An input struct is built into a YAML struct with fresh secrets, turned into text and
 * written to the data folder; most tests enter this chain at the step they need. The checks on
 * settings and on shares are separate calls, so building a file does not stand in for them. The
 * tests share no state: those that touch the disk work in a temporary folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "daemon_fixture.hpp"
#include "tb/slsk/daemon_config.hpp"

using namespace daemon_test;
using namespace tb::slsk;

namespace {

// A starting point that passes check_slskd_input, so a test that changes one field knows what
// caused the result. It only joins paths and creates nothing; slots, speed limits and share
// folders keep their defaults.
SlskdConfigInput input(const fsys::path& root) {
  SlskdConfigInput in;
  in.data_dir = root / "slskd";
  in.username = "alice";
  in.password = "secret";
  in.download_dir = root / "downloads";
  in.incomplete_dir = root / "incomplete";
  return in;
}

}  // namespace

TEST(SlskdYaml, WrittenFileIsTheWholeLayoutAndPrivate) {
  TempDir t;
  auto in = input(t.path);
  // B is listed twice on purpose: the list goes into the file in the given order with the repeat
  // kept, as B, A, B.
  in.share_folders = {t.path / "B", t.path / "A", t.path / "B"};
  in.upload_slots = 3;
  in.download_slots = 4;
  in.upload_speed_limit_kbps = 1000;
  // Building takes a zero limit and writes it out, although check_slskd_input refuses one; the
  // range is the check's business, not the builder's.
  in.download_speed_limit_kbps = 0;
  // Unquoted, YAML would read these two as a boolean and a number, so the expected text has them
  // in single quotes.
  in.username = "true";
  in.password = "12345";
  auto y = build_slskd_yaml(in);
  ASSERT_TRUE(y.ok()) << y.error().full();
  auto text = slskd_yaml_to_string(*y);
  ASSERT_TRUE(text.ok());
  auto path = write_slskd_yaml(in.data_dir, *text);
  ASSERT_TRUE(path.ok()) << path.error().full();
  EXPECT_EQ(*path, in.data_dir / "slskd.yml");

  // The secrets differ on each build, so the expected text takes them from the built struct and
  // their form is checked separately below.
  const auto& key = y->web.api_keys.at("tambrel").key;
  const std::string r = t.path.string();
  // The whole file is compared byte for byte, so a new, moved or differently indented line in the
  // serializer has to be repeated here.
  std::string expected =
      "web:\n"
      "  port: " +
      std::to_string(y->web.port) +
      "\n"
      "  ip_address: 127.0.0.1\n"
      "  url_base: /\n"
      "  https:\n"
      "    disabled: true\n"
      "  authentication:\n"
      "    username: tambrel\n"
      "    password: " +
      y->web.password +
      "\n"
      "    api_keys:\n"
      "      tambrel:\n"
      "        key: " +
      key +
      "\n"
      "        role: ReadWrite\n"
      "        cidr: 0.0.0.0/0,::/0\n"
      "soulseek:\n"
      "  username: 'true'\n"
      "  password: '12345'\n"
      "  listen_ip_address: 127.0.0.1\n"
      "  listen_port: " +
      std::to_string(y->soulseek.listen_port) +
      "\n"
      "  description: Tambrel\n"
      "directories:\n"
      "  downloads: " +
      r +
      "/downloads\n"
      "  incomplete: " +
      r +
      "/incomplete\n"
      "shares:\n"
      "  directories:\n"
      "  - " +
      r +
      "/B\n"
      "  - " +
      r +
      "/A\n"
      "  - " +
      r +
      "/B\n"
      "transfers:\n"
      "  upload:\n"
      "    slots: 3\n"
      "    speed_limit: 1000\n"
      "  download:\n"
      "    slots: 4\n"
      "    speed_limit: 0\n";
  EXPECT_EQ(read(*path), expected);
  // 64 hex digits carry 32 bytes for the key; the password's 32 digits carry 16.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(y->web.password, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(y->web.port, 0);
  // The file holds the login and the API key in plain text, so neither it nor its folder may be
  // open to other users.
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(in.data_dir), 0700u);
  // The test made none of these folders itself; they have to exist once the file is written.
  for (auto d : {"B", "A", "downloads", "incomplete"}) EXPECT_TRUE(fsys::is_directory(t.path / d)) << d;
  // Asking for port must not return listen_port: the key has to stand at the start of the line,
  // after its indentation.
  EXPECT_EQ(yaml_line_value(read(*path), "port"), std::to_string(y->web.port));
  EXPECT_EQ(yaml_line_value(read(*path), "listen_port"), std::to_string(y->soulseek.listen_port));

  // A second start draws new secrets and replaces the file, which stays private.
  ::chmod(path->c_str(), 0644);
  // The same input is built again, so whatever differs from the first result was newly drawn and
  // not derived from the settings.
  auto y2 = build_slskd_yaml(in);
  ASSERT_TRUE(y2.ok());
  EXPECT_NE(y2->web.password, y->web.password);
  EXPECT_NE(y2->web.api_keys.at("tambrel").key, key);
  ASSERT_TRUE(write_slskd_yaml(in.data_dir, *slskd_yaml_to_string(*y2)).ok());
  EXPECT_EQ(mode_of(*path), 0600u);
  // The key is looked up by the name of its entry, and an unknown name gives an error, not an
  // empty key.
  EXPECT_EQ(*slskd_api_key(*y2, "tambrel"), y2->web.api_keys.at("tambrel").key);
  EXPECT_EQ(slskd_api_key(*y2, "other").error().message(), "generated config has no 'other' API key entry");
}

TEST(SlskdYaml, NoShareFolderListsTheSharedFolder) {
  TempDir t;
  auto in = input(t.path);
  auto y = build_slskd_yaml(in);
  ASSERT_TRUE(y.ok());
  // With no share given, the list is not left empty: it gets one folder under the data folder,
  // which the build also creates.
  ASSERT_EQ(y->shares, std::vector<std::string>{(in.data_dir / "shared").string()});
  EXPECT_TRUE(fsys::is_directory(in.data_dir / "shared"));
}

TEST(SlskdYaml, ShareFolderThatCannotBeCreatedFailsTheBuild) {
  TempDir t;
  auto in = input(t.path);
  // A regular file stands where a parent folder is needed, so creating the folder below it must
  // fail whatever rights the test runs with.
  std::ofstream(t.path / "file") << "x";
  in.share_folders = {t.path / "file" / "music"};
  auto y = build_slskd_yaml(in);
  ASSERT_FALSE(y.ok());
  EXPECT_EQ(y.error().message(), "create share dir " + (t.path / "file" / "music").string());
  EXPECT_FALSE(fsys::exists(in.data_dir / "slskd.yml"));
}

// Quotes appear only where plain text would be read as something else or break the syntax. So a#b
// stays plain but "x #y" does not, because a # after a space starts a comment. Inside single
// quotes a quote is doubled, which turns 'q' into '''q'''. A tab needs double quotes for its
// escape, and a line break gives a |- block, whose dash drops the final newline.
TEST(SlskdYaml, TextsAreQuotedSoTheDaemonReadsText) {
  struct Case {
    std::string value, line;
  } cases[] = {
      {"alice", "  username: alice\n"},
      {"true", "  username: 'true'\n"},
      {"null", "  username: 'null'\n"},
      {"1.5", "  username: '1.5'\n"},
      {"007", "  username: '007'\n"},
      {"", "  username: ''\n"},
      {"a: b", "  username: 'a: b'\n"},
      {"a#b", "  username: a#b\n"},
      {"x #y", "  username: 'x #y'\n"},
      {" pad", "  username: ' pad'\n"},
      {"-dash", "  username: '-dash'\n"},
      {"O'Neil", "  username: O'Neil\n"},
      {"'q'", "  username: '''q'''\n"},
      {"Björk", "  username: Björk\n"},
      {"C:\\Music", "  username: C:\\Music\n"},
      {"tab\there", "  username: \"tab\\there\"\n"},
      {"two\nlines", "  username: |-\n    two\n    lines\n"},
  };
  for (const auto& c : cases) {
    // Only the user name is set and only the serializer runs, so no folder or secret is involved.
    SlskdYaml y;
    y.soulseek.username = c.value;
    auto text = serialize_slskd_yaml(y);
    ASSERT_TRUE(text.ok());
    // The section header is part of the search, so the user name must be the first line under
    // soulseek; a username line in another section would not match.
    EXPECT_NE(text->find("soulseek:\n" + c.line), std::string::npos) << c.value << "\n" << *text;
  }
}

// Each row changes one valid input and names the exact message expected, so a reworded message has
// to be changed here too.
TEST(SlskdYaml, RefusedSettings) {
  TempDir t;
  const auto r = t.path;
  struct Case {
    const char* name;
    // Gets a fresh input in each row, so changes do not add up from one row to the next.
    std::function<void(SlskdConfigInput&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"accepted", [](SlskdConfigInput&) {}, ""},
      {"upload slots 0", [](auto& in) { in.upload_slots = 0; }, "upload slots must be at least 1"},
      {"download slots 0", [](auto& in) { in.download_slots = 0; }, "download slots must be at least 1"},
      {"upload speed limit 0", [](auto& in) { in.upload_speed_limit_kbps = 0; },
       "upload speed limit must be at least 1"},
      {"download speed limit 0", [](auto& in) { in.download_speed_limit_kbps = 0; },
       "download speed limit must be at least 1"},
      {"same share name",
       [&](auto& in) {
         // A share goes by the last part of its path, so two different folders that both end in
         // Music clash.
         in.share_folders = {r / "a" / "Music", r / "b" / "Music"};
       },
       "the share folders \"" + (r / "a/Music").string() + "\" and \"" + (r / "b/Music").string() +
           "\" have the same name \"Music\""},
      {"same share twice",
       [&](auto& in) {
         // The very same path twice is a repeat and not a clash, so it is accepted.
         in.share_folders = {r / "a" / "Music", r / "a" / "Music"};
       },
       ""},
      {"trailing slash name",
       [&](auto& in) {
         // A path ending in a slash has an empty filename(), so the name must come from the part
         // before it; otherwise this clash would go unseen.
         in.share_folders = {r / "a" / "Music/", r / "b" / "Music"};
       },
       "the share folders \"" + (r / "a/Music/").string() + "\" and \"" + (r / "b/Music").string() +
           "\" have the same name \"Music\""},
      {"empty share", [](auto& in) { in.share_folders = {""}; }, "the share folder is empty"},
      // The root has no name to share it under (and once sent the name lookup round for ever).
      {"root share", [](auto& in) { in.share_folders = {"/"}; },
       "the share folder \"/\" has no folder name to share it under"},
      {"root share, two slashes", [](auto& in) { in.share_folders = {"//"}; },
       "the share folder \"//\" is not written in its plain form (write \"/\")"},
      // The daemon reads signed 32-bit numbers.
      {"upload speed limit 2^31", [](auto& in) { in.upload_speed_limit_kbps = 2147483648u; },
       "upload speed limit must be at most 2147483647"},
      {"download speed limit 2^32 - 1", [](auto& in) { in.download_speed_limit_kbps = 4294967295u; },
       "download speed limit must be at most 2147483647"},
      {"speed limits 2^31 - 1",
       [](auto& in) { in.upload_speed_limit_kbps = in.download_speed_limit_kbps = 2147483647u; }, ""},
      // Another spelling of a folder.
      {"share with a . part", [&](auto& in) { in.share_folders = {r / "." / "Music"}; },
       "the share folder \"" + (r / "./Music").string() + "\" is not written in its plain form (write \"" +
           (r / "Music").string() + "\")"},
      {"share ending in /.", [&](auto& in) { in.share_folders = {r / "Music" / "."}; },
       "the share folder \"" + (r / "Music/.").string() + "\" is not written in its plain form (write \"" +
           (r / "Music/").string() + "\")"},
      {"share with a doubled separator", [&](auto& in) { in.share_folders = {r.string() + "//Music"}; },
       "the share folder \"" + r.string() + "//Music\" is not written in its plain form (write \"" +
           (r / "Music").string() + "\")"},
      {"downloads with a . part", [&](auto& in) { in.download_dir = r / "." / "dl"; },
       "the download folder \"" + (r / "./dl").string() + "\" is not written in its plain form (write \"" +
           (r / "dl").string() + "\")"},
      {"relative share", [](auto& in) { in.share_folders = {"music"}; },
       "the share folder \"music\" is not an absolute path"},
      {"traversing share", [&](auto& in) { in.share_folders = {r / ".." / "x"}; },
       "the share folder \"" + (r / "../x").string() + "\" contains \"..\""},
      {"empty downloads", [](auto& in) { in.download_dir = ""; }, "the download folder is empty"},
      {"relative incomplete", [](auto& in) { in.incomplete_dir = "inc"; },
       "the incomplete folder \"inc\" is not an absolute path"},
      {"relative data", [](auto& in) { in.data_dir = "data"; },
       "the data folder \"data\" is not an absolute path"},
  };
  const std::string cred = "enter your Soulseek credentials in Settings first";
  // Besides a missing and an empty value, the spellings YAML reads as null count as no
  // credentials.
  for (auto bad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"~"},
        std::optional<std::string>{"null"}, std::optional<std::string>{"NULL"}}) {
    // One of the two is spoiled at a time while the other stays valid, so each must be enough for
    // the refusal, with the same message.
    for (bool user : {true, false}) {
      auto in = input(r);
      (user ? in.username : in.password) = bad;
      auto st = check_slskd_input(in);
      ASSERT_FALSE(st.ok()) << bad.value_or("<none>");
      EXPECT_EQ(st.error().message(), cred);
    }
  }
  for (const auto& c : cases) {
    auto in = input(r);
    c.change(in);
    auto st = check_slskd_input(in);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().full();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// Matching is by prefix after the indentation: for port, the line "portal: 9" already decides and
// gives 9. If that first line has no colon the result is empty, and later lines are not tried. The
// value is what follows the colon without surrounding spaces, carriage return or double quotes, so
// "port:" alone gives an empty text, which differs from no value.
TEST(YamlLineValue, FirstLineThatBeginsWithTheKeyDecides) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {"a: 1\r\n  port: 5030\r\n", "port", "5030"},
      {"a: 1\n", "port", std::nullopt},
      {"portal: 9\nport: 1\n", "port", "9"},
      {"portal\nport: 1\n", "port", std::nullopt},
      {"port:   \"5030\"  \n", "port", "5030"},
      {"port: \"5030\"", "port", "5030"},
      {"port:\n", "port", ""},
      {"\tlisten_port: 50300", "listen_port", "50300"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_line_value(c.text, c.key), c.want) << c.text;
}

// Shares are compared with the program's own folders by resolved paths: a share that reaches them
// through a link is refused, a share that holds them as plain folders gets them excluded under its own
// spelling, and the download folder inside them may be shared.
TEST(KeptOutShares, ResolvedPathsDecide) {
  TempDir t;
  // The daemon's folder and the downloads both lie inside own, which lies inside home; music and
  // elsewhere are outside it and reach it only through links made by a case.
  const fsys::path home = t.path / "home", own = home / ".local" / "Tambrel", daemon = own / "slskd",
                   downloads = own / "downloads", music = t.path / "music", elsewhere = t.path / "elsewhere";
  for (const auto& d : {daemon, downloads, music, elsewhere}) fsys::create_directories(d);
  // Gives the settings case a real file to link to, since links to single files are followed as
  // well as links to folders.
  std::ofstream(own / "config.toml") << "x";
  std::ofstream(music / "song.flac") << "x";
  fsys::create_directory_symlink(home, t.path / "home-link");
  // Kept-out folders may be given through links and "." parts too.
  const KeptOut kept({t.path / "home-link" / ".local" / "." / "Tambrel", daemon}, downloads);
  // Clears whatever link stood at that place, then picks the kind of link by its target. A missing
  // target is not a folder, so the broken link is made as a file link.
  auto link = [&](const fsys::path& at, const fsys::path& target) {
    std::error_code ec;
    fsys::remove(at, ec);
    fsys::is_directory(target) ? fsys::create_directory_symlink(target, at)
                               : fsys::create_symlink(target, at);
  };
  // The link's path is appended in each row, so the refusal must name the link as seen from the
  // share. A link to home or to the root is refused too, since both hold own, although home shared
  // directly is accepted with exclusions.
  const std::string refused_link = "\" reaches the program's own files through the link \"";
  struct Case {
    const char* name;
    std::function<void()> make;  // links to make before the check (removed afterwards)
    fsys::path share;
    // Tested before the exclusions, so a refused row leaves those empty and they are not compared.
    std::string error;                    // a part of the refusal; empty: accepted
    std::vector<std::string> exclusions;  // when accepted
  } cases[] = {
      {"a plain music folder", [] {}, music, "", {}},
      {"the home folder",
       [] {},
       home,
       "",
       {"!" + (home / ".local/Tambrel").string(), "!" + (home / ".local/Tambrel/slskd").string()}},
      {"a link to the home folder",
       [] {},
       t.path / "home-link",
       "",
       {"!" + (t.path / "home-link/.local/Tambrel").string(),
        "!" + (t.path / "home-link/.local/Tambrel/slskd").string()}},
      {"the home folder with a trailing separator",
       [] {},
       home.string() + "/",
       "",
       {"!" + (home / ".local/Tambrel").string(), "!" + (home / ".local/Tambrel/slskd").string()}},
      {"the data folder", [] {}, own, "lies inside", {}},
      {"the daemon's folder through the home link",
       [] {},
       t.path / "home-link/.local/Tambrel/slskd",
       "lies inside",
       {}},
      {"the download folder inside the data folder", [] {}, downloads, "", {}},
      {"music linking into the data folder",
       [&] { link(music / "mine", own); },
       music,
       refused_link + (music / "mine").string(),
       {}},
      {"music linking to the settings file",
       [&] { link(music / "cfg", own / "config.toml"); },
       music,
       refused_link + (music / "cfg").string(),
       {}},
      {"music linking to the home folder",
       [&] { link(music / "home", home); },
       music,
       refused_link + (music / "home").string(),
       {}},
      {"music linking to the root",
       [&] { link(music / "root", "/"); },
       music,
       refused_link + (music / "root").string(),
       {}},
      {"a link deep inside a linked folder",
       [&] {
         // Two links in a row: music/other leads to elsewhere, and a/b/up inside it leads to the
         // daemon's folder. The search must go on through the first link to find the second, and
         // the message gives the path through music.
         fsys::create_directories(elsewhere / "a" / "b");
         link(elsewhere / "a" / "b" / "up", daemon);
         link(music / "other", elsewhere);
       },
       music,
       refused_link + (music / "other/a/b/up").string(),
       {}},
      {"music linking to the download folder", [&] { link(music / "got", downloads); }, music, "", {}},
      {"music linking to itself", [&] { link(music / "again", music); }, music, "", {}},
      {"a broken link", [&] { link(music / "gone", t.path / "nothing"); }, music, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The links must exist before the check, which looks at the disk as it is at that moment.
    c.make();
    auto st = check_shares_keep_out({c.share}, kept);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().full();
      // Order counts here: the exclusions follow the kept-out folders as given, own first and then
      // the daemon's, which gets its own line although own already covers it.
      EXPECT_EQ(share_exclusions({c.share}, kept), c.exclusions);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    // A link left in music would make the following cases fail. symlink_status looks at the link
    // and not at its target, and remove takes away just the link, so the linked folders and
    // song.flac stay for the next case.
    for (const auto& e : fsys::directory_iterator(music))
      if (fsys::is_symlink(e.symlink_status())) fsys::remove(e.path());
    std::error_code ec;
    // remove_all does not follow links, so the daemon's folder behind up survives. In the cases
    // that never made this folder there is nothing to remove.
    fsys::remove_all(elsewhere / "a", ec);
  }
  // One exclusion however many shares hold the folder the same way.
  EXPECT_EQ(share_exclusions({home, home}, kept).size(), 2u);
  // A download folder that holds a kept-out folder is no open folder.
  const KeptOut around({daemon}, own);
  // Being inside the download folder normally opens a path, but here own holds the daemon's
  // folder, so the kept-out rule wins. The file itself was never written, so resolving must also
  // work for a path that does not exist.
  EXPECT_TRUE(around.holds(KeptOut::resolve(daemon / "slskd.yml")));
}
