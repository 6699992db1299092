// Uploads and browsing against the daemon's stand-in: the lists as the daemon gives them, user names and
// ids sent as one encoded path segment, and the peer stamped as seen by a browse that worked.
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/soulseek/shares.hpp"
#include "tb/app/soulseek/uploads.hpp"

using namespace tbtest;

namespace {

// Runs the upload and browse functions of the app against a scripted daemon. A scenario sets up
// peers, uploads and faults, the fixture starts from it, and each test then looks at the result of
// the call, at the request path the daemon received and, where it matters, at the shared
// `peer_seen` record. Errors are compared as their full text, both those the daemon answers and
// the one given after `disconnect()`. The last test needs no daemon and feeds answers straight to
// the parser.
const std::string kOddUser = "dj m/x ü";  // a slash, spaces and a non-ASCII letter
// Each space becomes %20, the slash %2F, and the ü its two UTF-8 bytes, %C3%BC. A slash left as it
// is would split the name into two path segments.
const std::string kOddUserPath = "dj%20m%2Fx%20%C3%BC";

// The guard returned by `lock()` is a temporary, so it is held for the lookup and released when
// the return expression ends.
bool seen(tb::app::AppState& st, const std::string& user) {
  return st.soulseek.peer_seen.lock()->count(user) > 0;
}

TEST(Uploads, ListedAsTheDaemonHasThemAndCancelledByEncodedPath) {
  standin_testing::Config c;
  // The peer's download holds still: it is running when cancelled.
  c.scenario = {
      {"uploads",
       json::array({{{"username", kOddUser}, {"filename", "Music\\Shared\\a.flac"}, {"size", 5000}}})},
      {"peers", {{kOddUser, {{"transfer", "hold"}}}}}};
  DaemonFixture f(c);
  tb::Json list;
  // The condition asks `upload_list` itself and ignores the state handed to it, so the wait ends
  // on what the app sees. An error counts as "not yet", and `list` keeps the last good answer for
  // the checks below.
  ASSERT_TRUE(f.daemon.wait_state([&](const json&) {
    auto l = tb::app::upload_list(f.state());
    if (!l.ok()) return false;
    list = *l;
    return list.size() == 1;
  }));
  // The scenario gives no id, so it is taken from the answer and spliced into the expected text.
  const std::string id = list[0]["id"];
  // Parsing the expected text and dumping it again removes the raw string's line break and
  // indentation, leaving only content to differ.
  EXPECT_EQ(list[0].dump(),
            tb::Json::parse(R"({"id":")" + id +
                            R"(","username":"dj m/x ü","filename":"Music\\Shared\\a.flac","size":5000,
      "bytesTransferred":0,"averageSpeed":0.0,"state":"InProgress","exception":null,"placeInQueue":null})")
                .dump());
  // Listing uploads stamps nobody.
  EXPECT_FALSE(seen(f.state(), kOddUser));

  ASSERT_TRUE(tb::app::cancel_upload(f.state(), kOddUser, id).ok());
  // The whole vector is compared, so a second DELETE fails here as well as a wrongly encoded path.
  EXPECT_EQ(f.targets("DELETE", "/api/v0/transfers/uploads/"),
            (std::vector<std::string>{"/api/v0/transfers/uploads/" + kOddUserPath + "/" + id}));
  // Cancelling does not remove the entry: the list still has one upload, and only its state moves
  // on from InProgress. The successful reply alone does not show that, hence the wait.
  ASSERT_TRUE(f.daemon.wait_state([&](const json&) {
    auto l = tb::app::upload_list(f.state());
    return l.ok() && l->size() == 1 && (*l)[0]["state"] == "Completed, Cancelled";
  }));

  // An id the daemon cannot read is its to judge; the path still carries it as one segment.
  EXPECT_EQ(shown(tb::app::cancel_upload(f.state(), "a", "not an/id")),
            "slskd api error: 400 Bad Request: The value 'not an/id' is not valid.");
  EXPECT_EQ(f.targets("DELETE", "/api/v0/transfers/uploads/a/").back(),
            "/api/v0/transfers/uploads/a/not%20an%2Fid");
  // From here each DELETE below uploads gets a plain text body instead of JSON, and the error must
  // carry that body unchanged after the status.
  f.daemon.scenario({{"faults", json::array({{{"method", "DELETE"},
                                              {"path", "/api/v0/transfers/uploads/*"},
                                              {"status", 404},
                                              {"body", "no such upload"},
                                              {"content_type", "text/plain"}}})}});
  EXPECT_EQ(shown(tb::app::cancel_upload(f.state(), "a", id)),
            "slskd api error: 404 Not Found: no such upload");
}

TEST(Uploads, NobodyDownloadingAndNoDaemon) {
  DaemonFixture f;
  auto none = tb::app::upload_list(f.state());
  ASSERT_TRUE(none.ok()) << shown(none);
  // No uploads is an empty array and a success, not null or an error.
  EXPECT_EQ(none->dump(), "[]");
  f.disconnect();
  EXPECT_EQ(shown(tb::app::upload_list(f.state())), tb::app::kSlskNotRunning);
  EXPECT_EQ(shown(tb::app::cancel_upload(f.state(), "a", "b")), tb::app::kSlskNotRunning);
}

TEST(Browse, PassesTheDaemonsListingOnAndStampsThePeer) {
  standin_testing::Config c;
  c.scenario = {
      {"peers",
       {{kOddUser,
         {{"files",
           json::array({{{"filename", "Music\\Artist\\Album\\01 One.flac"}, {"size", 10}, {"bitRate", 900}},
                        {{"filename", "Music\\Artist\\Album\\02 Two.flac"}, {"size", 20}},
                        {{"filename", "Music\\Other\\x.mp3"}, {"size", 30}}})}}},
        {"away", {{"online", false}}}}}};
  DaemonFixture f(c);
  auto listing = tb::app::browse_user(f.state(), kOddUser);
  ASSERT_TRUE(listing.ok()) << shown(listing);
  // What the page reads of the daemon's answer, folder for folder and file for file.
  const auto direct = f.daemon.call_json("GET", "/api/v0/users/" + kOddUserPath + "/browse");
  ASSERT_EQ((*listing)["directories"].size(), direct["directories"].size());
  // The listing is dumped and parsed again to compare it as the test's own `json` type. The second
  // file has no bit rate, and the key must be absent, not null.
  EXPECT_EQ(json::parse((*listing)["directories"][0].dump()),
            json::parse(R"({"name":"Music\\Artist\\Album","files":[{"filename":"01 One.flac","size":10,
                            "bitRate":900},{"filename":"02 Two.flac","size":20}]})"));
  // Folders with their full path, files with their own name.
  EXPECT_EQ((*listing)["directories"][0]["name"], "Music\\Artist\\Album");
  EXPECT_EQ((*listing)["directories"][0]["files"][1]["filename"], "02 Two.flac");
  // `front()` picks the request made by `browse_user`; the direct call above asked for the same
  // path later.
  EXPECT_EQ(f.targets("GET", "/api/v0/users/").front(), "/api/v0/users/" + kOddUserPath + "/browse");
  EXPECT_TRUE(seen(f.state(), kOddUser));

  EXPECT_EQ(shown(tb::app::browse_user(f.state(), "away")),
            "slskd api error: 404 Not Found: User away appears to be offline");
  EXPECT_FALSE(seen(f.state(), "away"));
  f.disconnect();
  EXPECT_EQ(shown(tb::app::browse_user(f.state(), "nobody")), tb::app::kSlskNotRunning);
  // This name is used nowhere earlier, so a stamp could only come from the failed call.
  EXPECT_FALSE(seen(f.state(), "nobody"));
}

// Garbled answers of a daemon: each a plain error, or the entry that does not fit left out.
TEST(Browse, AGarbledAnswerIsAPlainErrorOrLeavesTheEntryOut) {
  struct Case {
    const char* what;
    const char* answer;
    const char* read;  // the listing, or the error's text
  };
  const std::string bad = "the peer's share listing could not be read: ";
  // Rows three ways apart: a wrong outer shape is an error, an entry lacking a usable name or size
  // is dropped, and a bad optional number loses only its key. In the fifth row the folder named 5
  // goes with its file, and of the five files in M\A only b.flac stays. In the sixth, X keeps its
  // place with an empty file list, and file e loses bitRate -5 and length 1.5.
  const std::vector<Case> cases = {
      {"folders of the wrong type", R"({"directories":"nope"})", "it has no list of folders"},
      {"no folders at all", R"({"files":[]})", "it has no list of folders"},
      {"folders as null", R"({"directories":null})", "it has no list of folders"},
      {"no object", R"([1,2])", "the answer is not an object"},
      {"a name of the wrong type, a file without a name or size",
       R"({"directories":[{"name":5,"files":[{"filename":"a","size":1}]},
                          {"name":"M\\A","files":[{"filename":null,"size":"x"},{"filename":"b.flac","size":2},
                                                  {"size":3},{"filename":"c","size":-1},{"filename":"d"}]}]})",
       R"({"directories":[{"name":"M\\A","files":[{"filename":"b.flac","size":2}]}]})"},
      {"files of the wrong type, a folder as null, optional numbers that do not fit",
       R"({"directories":[null,{"name":"X","files":"many"},
                          {"name":"Y","files":[{"filename":"e","size":4,"bitRate":-5,"length":1.5},
                                               {"filename":"f","size":5,"bitRate":320,"length":"long"}]}]})",
       R"({"directories":[{"name":"X","files":[]},{"name":"Y","files":[{"filename":"e","size":4},
                                               {"filename":"f","size":5,"bitRate":320}]}]})"},
  };
  for (const Case& c : cases) {
    auto r = tb::app::read_browse_listing(json::parse(c.answer));
    const std::string got = r ? json::parse(r->dump()).dump() : bad + "<error> " + r.error().message();
    // A leading brace marks a listing, anything else the tail of an error. Both sides put the same
    // marker before an error, so what is really compared is the message: for `[1,2]` it must be
    // `bad` followed by "the answer is not an object".
    const std::string want =
        std::string(c.read).front() == '{' ? json::parse(c.read).dump() : bad + "<error> " + bad + c.read;
    EXPECT_EQ(got, want) << c.what;
  }
}

}  // namespace
