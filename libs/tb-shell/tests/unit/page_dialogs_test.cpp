// Serve mode's dialogs answered from the page: the checks of a typed answer and the folder listing over a
// real folder tree, and the whole round over the test program's loopback port without scripted answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "page_dialogs.hpp"
#include "serve_fixture.hpp"

using namespace tb::shell;
using namespace tb::shell::testing;
namespace fs = std::filesystem;

namespace {

// A home folder of its own: Music (with sub-folders, a hidden one, a file and a link to a folder), a
// playlist file, an earlier backup.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and `home_`
    // takes the name only after the call. A fresh folder for each test keeps their files apart.
    std::string tmpl = (fs::temp_directory_path() / "tb-page-dialogs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Creates missing parents too, which is why "Music" needs no entry of its own.
    for (const char* d : {"Music/rock", "Music/Ambient", "Music/jazz", "Music/.cache", "Backups"})
      fs::create_directories(fs::path(home_) / d);
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // is on disk when the test body starts.
    std::ofstream(fs::path(home_) / "Music" / "cover.jpg") << "x";
    std::ofstream(fs::path(home_) / "mix.m3u") << "#EXTM3U\n";
    std::ofstream(fs::path(home_) / "Backups" / "old.db") << "x";
    // A link to a real folder, which the listing and the answer checks are expected to treat as a
    // folder.
    fs::create_directory_symlink(fs::path(home_) / "Backups", fs::path(home_) / "Music" / "linked");
    // The target is never created. A save must still see the name as taken, while a file listing
    // must leave it out.
    fs::create_symlink(fs::path(home_) / "nowhere", fs::path(home_) / "Backups" / "dangling.db");
  }
  // remove_all deletes links themselves and does not follow them, so the link into Backups does no
  // harm here.
  void TearDown() override { fs::remove_all(home_); }
  // Joins as plain text, so a trailing slash in `rel` survives. The tests need that to check that
  // it is removed from the result.
  std::string at(const std::string& rel) const { return home_ + "/" + rel; }
  std::string home_;
};

// The paths here need not exist, since the work is done on the text: "/music//a/./b/../c" loses
// the double slash and the dot, then ".." takes away "b", leaving "/music/a/c". At the root ".."
// stays at "/". The tilde stands for home only when alone or followed by a slash, so "~other/x" is
// refused. The NUL row passes its length, 4, because the string would otherwise end at the NUL.
TEST(PageDialogPaths, TypedPathsAreHomeOrAbsoluteAndComeOutNormal) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"/music/", "/music", ""},
      {"/music//a/./b/../c", "/music/a/c", ""},
      {"/", "/", ""},
      {"/..", "/", ""},
      {"~", "/home/u", ""},
      {"~/Music/", "/home/u/Music", ""},
      {"", "", "type a path"},
      {"music", "", "type a full path, beginning with / or ~/"},
      {"~other/x", "", "type a full path, beginning with / or ~/"},
      {std::string("/a\0b", 4), "", "a path cannot hold a NUL character"},
  };
  for (const Case& c : cases) {
    auto r = typed_path(c.text, "/home/u");
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A folder dialog starts at the home folder, "/h". The others start at "/h/", the same folder with
// an empty file name. A bare default name on a save is joined to home, an absolute one is kept and
// "~/" is expanded. A folder dialog with a relative default falls back to home.
TEST(PageDialogPaths, ARequestStartsWhereTheNativeDialogWould) {
  struct Case {
    bool save;
    tb::Json options;
    std::string start;
  } cases[] = {
      {false, {{"directory", true}, {"multiple", true}, {"title", "Choose music folders"}}, "/h"},
      {false, {{"title", "Import playlist"}}, "/h/"},
      {true, {{"title", "Back up library"}, {"defaultPath", "tambrel-library.db"}}, "/h/tambrel-library.db"},
      {true, {{"defaultPath", "/srv/x/Night Mix.m3u8"}}, "/srv/x/Night Mix.m3u8"},
      {false, {{"directory", true}, {"defaultPath", "~/Music"}}, "/h/Music"},
      {false, {{"directory", true}, {"defaultPath", "relative"}}, "/h"},
      {true, Json::object(), "/h/"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_request(7, c.save, c.options, "/h").start, c.start) << c.options;
  // A save never takes `directory` or `multiple`; filters keep only well-formed entries.
  DialogRequest r = make_request(
      7, true,
      Json{{"directory", true},
           {"multiple", true},
           {"filters",
            {{{"name", "M3U playlist"}, {"extensions", {"m3u8", 3, "m3u"}}}, {{"extensions", {"x"}}}}}},
      "/h");
  EXPECT_FALSE(r.directory);
  EXPECT_FALSE(r.multiple);
  // The number 3 drops out of the first filter's extensions, and the second filter goes entirely
  // because it has no name.
  EXPECT_EQ(r.filters, (Json{{{"name", "M3U playlist"}, {"extensions", {"m3u8", "m3u"}}}}));
}

TEST_F(Tree, AnswersAreCheckedAsTheNativeDialogWouldLetThemThrough) {
  // One request for each sort of dialog the checks tell apart: one folder, several folders, an
  // existing file and a save target.
  const DialogRequest folder = make_request(1, false, Json{{"directory", true}}, home_);
  const DialogRequest folders = make_request(2, false, Json{{"directory", true}, {"multiple", true}}, home_);
  const DialogRequest file = make_request(3, false, Json::object(), home_);
  const DialogRequest save = make_request(4, true, Json::object(), home_);
  // The curly quotation marks the refusal texts put around paths, kept in two names so that the
  // rows below stay readable.
  const std::string q = "\u201c", e = "\u201d";
  // A dialog that takes several paths answers with a list even for one, so "Music" becomes a list
  // of one, while the others answer with a bare path. One bad entry refuses a whole list. A save
  // needs its parent to be a real folder, and an existing name needs `replace`; the dangling link
  // counts as existing.
  struct Case {
    const DialogRequest* r;
    Json value;
    bool replace;
    Json want;          // null with `error` empty: a cancel
    std::string error;  // the refusal's text
    bool needs_replace = false;
  } cases[] = {
      {&folder, nullptr, false, nullptr, ""},
      {&folder, at("Music/rock/"), false, at("Music/rock"), ""},
      {&folder, "~/Music", false, at("Music"), ""},
      {&folder, at("Music/linked"), false, at("Music/linked"), ""},
      {&folder, at("nope"), false, nullptr, "there is no folder " + q + at("nope") + e},
      {&folder, at("mix.m3u"), false, nullptr, q + at("mix.m3u") + e + " is not a folder"},
      {&folder, Json{at("Music"), at("Backups")}, false, nullptr, "this dialog takes one path"},
      {&folder, Json::array(), false, nullptr, "type a path"},
      {&folder, 5, false, nullptr, "`value` must be null, a path or a list of paths"},
      {&folder, Json{at("Music"), 5}, false, nullptr, "`value` must be null, a path or a list of paths"},
      {&folder, "Music", false, nullptr, "type a full path, beginning with / or ~/"},
      {&folders, at("Music"), false, Json{at("Music")}, ""},
      {&folders, Json{at("Music/rock"), "~/Backups"}, false, Json{at("Music/rock"), at("Backups")}, ""},
      {&folders, Json{at("Music"), at("nope")}, false, nullptr, "there is no folder " + q + at("nope") + e},
      {&file, at("mix.m3u"), false, at("mix.m3u"), ""},
      {&file, at("mix.m3u8"), false, nullptr, "there is no file " + q + at("mix.m3u8") + e},
      {&file, at("Music"), false, nullptr, q + at("Music") + e + " is a folder: choose a file in it"},
      {&file, "/dev/null", false, nullptr, q + "/dev/null" + e + " is not a file"},
      {&save, at("Backups/new.db"), false, at("Backups/new.db"), ""},
      {&save, at("Backups/old.db"), false, nullptr,
       q + "old.db" + e + " already exists in " + q + at("Backups") + e + ". Replace it?", true},
      {&save, at("Backups/old.db"), true, at("Backups/old.db"), ""},
      {&save, at("Backups/dangling.db"), false, nullptr,
       q + "dangling.db" + e + " already exists in " + q + at("Backups") + e + ". Replace it?", true},
      {&save, at("Backups"), false, nullptr, q + at("Backups") + e + " is a folder: add a file name to it"},
      {&save, at("gone/x.db"), false, nullptr, "there is no folder " + q + at("gone") + e + " to save into"},
      {&save, at("mix.m3u/x.db"), false, nullptr,
       "there is no folder " + q + at("mix.m3u") + e + " to save into"},
  };
  for (const Case& c : cases) {
    auto r = checked_answer(*c.r, c.value, c.replace, home_);
    // Decides by the error text and not by `want`, because a null `want` with no error is a valid
    // outcome: the user cancelled.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
      // Checked in both directions. A save onto an existing name must carry this code, and the
      // other refusals must not, or the page would offer to replace something when the path itself
      // is wrong.
      EXPECT_EQ(r.error().code() == kNeedsReplace, c.needs_replace) << c.value;
    } else {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(Tree, AFolderListsItsSubFoldersOnlyByNameWithoutHiddenOnes) {
  auto music = sub_folders(at("Music/"), home_);
  ASSERT_TRUE(music) << music.error().message();
  // The file cover.jpg and the hidden .cache are left out, while the link to a folder is in. The
  // trailing slash of the request is gone from `path`.
  EXPECT_EQ(*music, (Json{{"path", at("Music")},
                          {"parent", home_},
                          {"folders", {"Ambient", "jazz", "linked", "rock"}},
                          {"truncated", false}}));
  // Music has four visible sub-folders and the limit is 2, so the first two in sorted order come
  // back and `truncated` says there are more.
  auto cut = sub_folders("~/Music", home_, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["folders"], (Json{"Ambient", "jazz"}));
  EXPECT_EQ((*cut)["truncated"], true);
  auto root = sub_folders("/", home_);
  ASSERT_TRUE(root);
  // The root has no parent. Null lets a page tell that it cannot go further up.
  EXPECT_TRUE((*root)["parent"].is_null());
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {at("nope"), "there is no folder \u201c" + at("nope") + "\u201d"},
           {at("mix.m3u"), "\u201c" + at("mix.m3u") + "\u201d is not a folder"},
           {"Music", "type a full path, beginning with / or ~/"}}) {
    auto r = sub_folders(path, home_);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), error);
  }
}

// Extensions match without regard to case, so "b.M3U8" is admitted, but a file named just "m3u"
// has no extension and is not. Hidden files stay out with or without filters. A path that names a
// file, or a name that does not exist yet, lists the folder around it, so the list stays useful
// while someone types.
TEST_F(Tree, AFileDialogListsTheFilesItsFiltersAdmitBesideTheSubFolders) {
  for (const char* f : {"b.M3U8", "a.m3u", "notes.txt", ".hidden.m3u", "m3u"}) std::ofstream(at(f)) << "x";
  fs::create_directory(at("lists.m3u"));  // a folder, whatever its name
  const Json playlists = Json::array({{{"name", "Playlists"}, {"extensions", {"m3u", "m3u8"}}}});
  struct Case {
    std::string what, path;
    Json filters;
    Json files;  // expected "files"
  } cases[] = {
      {"the home folder, playlists only", "~", playlists, Json{"a.m3u", "b.M3U8", "mix.m3u"}},
      {"a file named in the field lists its folder", at("mix.m3u"), playlists,
       Json{"a.m3u", "b.M3U8", "mix.m3u"}},
      {"a name being typed lists its folder", at("new.m3u"), playlists, Json{"a.m3u", "b.M3U8", "mix.m3u"}},
      {"no filters: every file", "~", Json::array(), Json{"a.m3u", "b.M3U8", "m3u", "mix.m3u", "notes.txt"}},
      {"a dangling link is no file", "~/Backups",
       Json::array({{{"name", "Library"}, {"extensions", {"db"}}}}), Json{"old.db"}},
  };
  for (auto& c : cases) {
    // An empty filter list and no filter list differ. The pointer to an empty list asks for every
    // visible file, while leaving the argument out gives an answer without a "files" field.
    auto r = sub_folders(c.path, home_, 2000, &c.filters);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ((*r)["files"], c.files) << c.what;
  }
  auto home = sub_folders("~", home_, 2000, &playlists);
  // Sorted without regard to case: byte order would put "Music" ahead of "lists.m3u".
  EXPECT_EQ((*home)["folders"], (Json{"Backups", "lists.m3u", "Music"}));
  EXPECT_EQ((*home)["path"], home_);
  // A folder dialog's answer carries no files at all.
  EXPECT_FALSE(sub_folders("~", home_)->contains("files"));
}

// ---- over the loopback port ----

class PageAnswered : public Tree {
 protected:
  void SetUp() override {
    // The tree has to exist first, because its path becomes the server's HOME on the next line.
    // That is what makes "~/Music" in a request mean the test's own folder.
    Tree::SetUp();
    s_ = serve({}, {"TAMBREL_TEST_HOOKS=0", "HOME=" + home_});
    ASSERT_NE(s_.port, 0);
  }
  httplib::Headers token() const { return {{"X-Tambrel-Token", s_.token}}; }
  Json get(const std::string& path) {
    // A client for each request, so helpers share no connection with one another or with a dialog
    // call that is still waiting.
    httplib::Client c("127.0.0.1", s_.port);
    auto r = c.Get(path, token());
    // A failed connection gives a JSON text that equals no expected answer, and the empty result
    // is never read.
    if (!r) return Json("no response");
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }
  Json post(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", s_.port);
    auto r = c.Post(path, token(), tb::json::dump(body), "application/json");
    if (!r) return Json("no response");
    // Refused answers arrive with status 200 too, with the refusal in the body, so this helper
    // serves both outcomes. Malformed requests get another status and are sent without it.
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }
  // Waits (bounded) until `n` requests are waiting, and answers them.
  Json pending(std::size_t n) {
    Json list;
    // At most 1000 rounds with 10 ms between them, so about ten seconds plus the time of the
    // requests. If the count is never reached, the last list comes back, and the caller's own size
    // check is what fails.
    for (int i = 0; i < 1000; ++i) {
      list = get("/dialog/pending");
      if (list.value("value", Json::array()).size() == n) break;
      usleep(10000);
    }
    return list["value"];
  }
  // A dialog call sent on a connection of its own, left open: closing it is the page going away.
  int ask_and_leave(const std::string& kind, const Json& options) {
    // A raw socket lets the test choose the moment of closing. The reply is never read, and the
    // caller owns the descriptor and must close it.
    int fd = connect_from(s_.port);
    const std::string body =
        tb::json::dump(Json{{"cmd", "plugin:dialog|" + kind}, {"args", {{"options", options}}}});
    // Content-Length is the body's length in bytes. Were it larger, the server would go on waiting
    // for the rest and the dialog would not open.
    EXPECT_TRUE(send_all(fd, "POST /ipc HTTP/1.1\r\nHost: " + s_.host() + "\r\nX-Tambrel-Token: " + s_.token +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
    return fd;
  }
  // A dialog call from the page, waiting on a thread of its own for its answer.
  std::future<Json> ask(const std::string& kind, Json options) {
    // The async policy matters: a deferred call would not be sent until get(), and pending() would
    // wait in vain. The destructor of such a future blocks until the call returns, so a test has
    // to answer or cancel the dialogs it opened this way.
    return std::async(std::launch::async, [this, kind, options] {
      return call(s_, "plugin:dialog|" + kind, Json{{"options", options}});
    });
  }
  Served s_;
};

TEST_F(PageAnswered, AFolderDialogWaitsForThePageAndAnswersWhatItChose) {
  SseReader sse(s_.port, s_.token);
  // Waits for the subscription before opening the dialog, so its event cannot go out ahead of the
  // listener.
  ASSERT_TRUE(sse.wait_for(": subscribed"));
  auto answer = ask("open", Json{{"directory", true}, {"multiple", true}, {"title", "Choose music folders"}});
  Json list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  // The server picks the id, so it is copied from the reply. The rest is compared as a whole, and
  // an unexpected field would fail the test as well.
  const Json want = Json{{"id", list[0]["id"]},
                         {"kind", "open"},
                         {"directory", true},
                         {"multiple", true},
                         {"title", "Choose music folders"},
                         {"filters", Json::array()},
                         {"start", home_}};
  EXPECT_EQ(list[0], want);
  // The event stream must announce the same list that /dialog/pending returns. The match is on
  // text, so both have to be written out in the same form.
  EXPECT_TRUE(sse.wait_for("event: shell://dialogs\ndata: [" + tb::json::dump(want) + "]\n\n")) << sse.text;
  const uint64_t id = list[0]["id"];

  // Listing folders, whether it works or is refused, leaves the dialog open: the same id is used
  // again below.
  EXPECT_EQ(post("/dialog/folders", Json{{"id", id}, {"path", "~/Music"}})["value"]["folders"],
            (Json{"Ambient", "jazz", "linked", "rock"}));
  EXPECT_EQ(post("/dialog/folders", Json{{"id", id}, {"path", at("nope")}}),
            err("there is no folder \u201c" + at("nope") + "\u201d"));
  // A refused answer keeps the dialog open; the call is still waiting.
  EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", "Music"}}),
            err("type a full path, beginning with / or ~/"));
  // A zero wait only asks for the state: timeout means the call has not returned.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", at("Music/rock/")}}), ok(nullptr));
  // One path was chosen, but the dialog allows several, so the result is a list of one, without
  // the trailing slash that was sent.
  EXPECT_EQ(answer.get(), ok(Json{at("Music/rock")}));
  // Answering must announce the list again, now empty, so that other open pages can take the
  // dialog down.
  EXPECT_TRUE(sse.wait_for("event: shell://dialogs\ndata: []\n\n")) << sse.text;
  EXPECT_EQ(get("/dialog/pending"), ok(Json::array()));
  // Once answered, it is gone.
  EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", nullptr}}),
            err("this dialog is no longer open"));
  EXPECT_EQ(post("/dialog/folders", Json{{"id", id}, {"path", home_}}), err("this dialog is no longer open"));
}

TEST_F(PageAnswered, ASaveAsksBeforeReplacingAndACancelAnswersNull) {
  auto backup = ask("save", Json{{"title", "Back up library"}, {"defaultPath", "tambrel-library.db"}});
  Json list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  // The default is a bare file name, so it is placed in the home folder.
  EXPECT_EQ(list[0]["start"], at("tambrel-library.db"));
  const uint64_t id = list[0]["id"];
  // A save dialog lists no folders.
  EXPECT_EQ(post("/dialog/folders", Json{{"id", id}, {"path", home_}}),
            err("only a folder dialog lists folders"));
  // First without `replace`: the file exists, so the reply is a refusal marked with `replace`,
  // which a page can turn into a question. The same id then works with `replace` set, so the
  // refusal left the dialog open.
  Json asked = post("/dialog/answer", Json{{"id", id}, {"value", at("Backups/old.db")}});
  EXPECT_EQ(
      asked,
      (Json{{"ok", false},
            {"error", "\u201cold.db\u201d already exists in \u201c" + at("Backups") + "\u201d. Replace it?"},
            {"replace", true}}));
  EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", at("Backups/old.db")}, {"replace", true}}),
            ok(nullptr));
  // A save answers with a single path as text, not with a list.
  EXPECT_EQ(backup.get(), ok(at("Backups/old.db")));

  auto import = ask("open", Json{{"title", "Import playlist"}});
  list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  // A null value cancels. The poster gets an ok because the cancel was accepted, and the waiting
  // call gets an ok with null because nothing was chosen.
  EXPECT_EQ(post("/dialog/answer", Json{{"id", list[0]["id"]}, {"value", nullptr}}), ok(nullptr));
  EXPECT_EQ(import.get(), ok(nullptr));
}

TEST_F(PageAnswered, OnlyAFewDialogsWaitAtOnceAndTheirPathsNeedTheToken) {
  std::vector<std::future<Json>> open;
  for (std::size_t i = 0; i < PageDialogs::kMaxOpen; ++i)
    open.push_back(ask("open", Json{{"directory", true}}));
  // Waits until the limit is really reached. Otherwise the extra save below could take a free
  // place and block this thread, since nobody would answer it.
  Json list = pending(PageDialogs::kMaxOpen);
  ASSERT_EQ(list.size(), PageDialogs::kMaxOpen);
  EXPECT_EQ(call(s_, "plugin:dialog|save", Json{{"options", Json::object()}}),
            err("too many file dialogs are open: answer or cancel the open ones first"));
  // A message box has nothing to choose: it answers at once.
  EXPECT_EQ(call(s_, "plugin:dialog|message", Json{{"message", "hi"}}), ok(nullptr));

  httplib::Client c("127.0.0.1", s_.port);
  const std::string body = tb::json::dump(Json{{"id", list[0]["id"]}, {"path", "/"}});
  // A missing or wrong token gives 401. With a valid token, a body without its id or its path
  // gives 400, and a foreign Host header gives 403 even though the token is right.
  EXPECT_EQ(c.Get("/dialog/pending")->status, 401);
  EXPECT_EQ(c.Post("/dialog/folders", body, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/dialog/answer", {{"X-Tambrel-Token", "wrong"}}, body, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/dialog/answer", token(), R"({"value": null})", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/dialog/folders", token(), R"({"id": 1})", "application/json")->status, 400);
  EXPECT_EQ(c.Get("/dialog/pending", {{"X-Tambrel-Token", s_.token}, {"Host", "evil.example"}})->status, 403);

  // Cancels what is still open, so that the calls return and the futures can be collected below.
  for (const Json& r : list)
    EXPECT_EQ(post("/dialog/answer", Json{{"id", r["id"]}, {"value", nullptr}}), ok(nullptr));
  for (auto& f : open) EXPECT_EQ(f.get(), ok(nullptr));
}

TEST_F(PageAnswered, ADialogEndsAsCancelledWhenTheConnectionOfItsCallCloses) {
  SseReader sse(s_.port, s_.token);
  ASSERT_TRUE(sse.wait_for(": subscribed"));
  // More pages gone than the dialogs that may wait at once: none of theirs is left to fill the limit.
  std::vector<uint64_t> ended;
  // One page at a time: the dialog has to be seen waiting before its connection closes, and seen
  // gone before the next round. The ids are kept for the late answers further down.
  for (int i = 0; i < 5; ++i) {
    int fd = ask_and_leave("open", Json{{"directory", true}, {"title", "Choose music folders"}});
    Json list = pending(1);
    ASSERT_EQ(list.size(), 1u) << i;
    ended.push_back(list[0]["id"]);
    close(fd);
    // Polls because the server notices the closed connection in its own time. If it never did, the
    // list would come back non-empty and fail here.
    EXPECT_EQ(pending(0), Json::array()) << i;
  }
  EXPECT_TRUE(sse.wait_for("event: shell://dialogs\ndata: []\n\n")) << sse.text;

  // A new dialog is still taken, and only the live one is shown.
  auto live = ask("save", Json{{"title", "Back up library"}});
  Json list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Back up library");
  // An answer to an ended dialog is refused in plain words, and the live one stays.
  for (uint64_t id : ended) {
    // The folder exists and the request is well formed, so the id is the reason for the refusal.
    EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", at("Music")}}),
              err("this dialog is no longer open"));
    EXPECT_EQ(post("/dialog/folders", Json{{"id", id}, {"path", home_}}),
              err("this dialog is no longer open"));
  }
  // The late answers must not have closed the dialog that is still live.
  EXPECT_EQ(get("/dialog/pending")["value"].size(), 1u);
  EXPECT_EQ(post("/dialog/answer", Json{{"id", list[0]["id"]}, {"value", at("Backups/new.db")}}),
            ok(nullptr));
  EXPECT_EQ(live.get(), ok(at("Backups/new.db")));

  // As many pages gone at once as dialogs may wait: all of theirs end, and a new one is taken.
  std::vector<int> fds;
  for (std::size_t i = 0; i < PageDialogs::kMaxOpen; ++i)
    fds.push_back(ask_and_leave("open", Json::object()));
  // Has to see them all waiting before any connection closes, so that the case covers a full limit
  // emptied at once.
  ASSERT_EQ(pending(PageDialogs::kMaxOpen).size(), PageDialogs::kMaxOpen);
  for (int fd : fds) close(fd);
  EXPECT_EQ(pending(0), Json::array());
  auto again = ask("open", Json{{"directory", true}});
  list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(post("/dialog/answer", Json{{"id", list[0]["id"]}, {"value", "~/Music"}}), ok(nullptr));
  // Without `multiple` the answer is one path as text, with the tilde expanded.
  EXPECT_EQ(again.get(), ok(at("Music")));
}

TEST_F(PageAnswered, AFieldOfTheWrongKindIsABadRequestNamingIt) {
  // This dialog stays open through the whole table, so the bad requests can name a real id and the
  // end of the test can show that it was left alone.
  auto waiting = ask("open", Json{{"directory", true}});
  Json list = pending(1);
  ASSERT_EQ(list.size(), 1u);
  const uint64_t id = list[0]["id"];
  const std::string n = std::to_string(id);
  // The prefixes leave the outer object open. A row supplies the arguments and the last closing
  // brace.
  const std::string ipc_open = R"({"cmd":"plugin:dialog|open","args":)";
  const std::string ipc_save = R"({"cmd":"plugin:dialog|save","args":)";
  const std::string ipc_message = R"({"cmd":"plugin:dialog|message","args":)";
  // Bodies are raw text because some rows are not objects or not JSON at all. The row with id 9999
  // expects the complaint about `value`, so the kinds of the fields are checked before the dialog
  // is looked up. Errors inside a list give the position counted from zero, as in
  // `options.filters[1]` for the second filter.
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/dialog/answer", R"({"id":)" + n + R"(,"value":null,"replace":"yes"})",
       "`replace` must be true or false"},
      {"/dialog/answer", R"({"id":)" + n + R"(,"value":null,"replace":1})",
       "`replace` must be true or false"},
      {"/dialog/answer", R"({"id":)" + n + R"(,"value":5})",
       "`value` must be null, a path or a list of paths"},
      {"/dialog/answer", R"({"id":)" + n + R"(,"value":{"path":"/"}})",
       "`value` must be null, a path or a list of paths"},
      {"/dialog/answer", R"({"id":)" + n + R"(,"value":["/",true]})",
       "`value` must be null, a path or a list of paths"},
      {"/dialog/answer", R"({"id":9999,"value":7})", "`value` must be null, a path or a list of paths"},
      {"/dialog/answer", R"({"id":")" + n + R"(","value":null})", "`id` must be the dialog's number"},
      {"/dialog/answer", R"({"id":-1,"value":null})", "`id` must be the dialog's number"},
      {"/dialog/answer", R"({"id":1.5,"value":null})", "`id` must be the dialog's number"},
      {"/dialog/answer", R"({"value":null})", "`id` must be the dialog's number"},
      {"/dialog/answer", R"([1])", "the body must be a JSON object"},
      {"/dialog/answer", "not json", "the body must be a JSON object"},
      {"/dialog/folders", R"({"id":)" + n + R"(,"path":5})", "`path` must be a path text"},
      {"/dialog/folders", R"({"id":)" + n + "}", "`path` must be a path text"},
      {"/dialog/folders", R"({"id":null,"path":"/"})", "`id` must be the dialog's number"},
      {"/dialog/folders", R"("/")", "the body must be a JSON object"},
      {"/ipc", ipc_open + R"({"options":{"directory":"yes"}}})", "`options.directory` must be true or false"},
      {"/ipc", ipc_open + R"({"options":{"multiple":1}}})", "`options.multiple` must be true or false"},
      {"/ipc", ipc_open + R"({"options":{"title":5}}})", "`options.title` must be a text"},
      {"/ipc", ipc_open + R"({"options":{"defaultPath":["/"]}}})", "`options.defaultPath` must be a text"},
      {"/ipc", ipc_open + R"({"options":{"filters":"xml"}}})", "`options.filters` must be a list of filters"},
      {"/ipc", ipc_open + R"({"options":{"filters":[{"name":"P","extensions":["m3u"]},3]}}})",
       "`options.filters[1]` must be a filter: a name and its extensions"},
      {"/ipc", ipc_open + R"({"options":{"filters":[{"extensions":[]}]}}})",
       "`options.filters[0].name` must be a text"},
      {"/ipc", ipc_open + R"({"options":{"filters":[{"name":"P","extensions":"m3u"}]}}})",
       "`options.filters[0].extensions` must be a list of texts"},
      {"/ipc", ipc_open + R"({"options":{"filters":[{"name":"P","extensions":["m3u",8]}]}}})",
       "`options.filters[0].extensions` must be a list of texts"},
      {"/ipc", ipc_open + R"({"options":"x"}})", "`options` must be an object"},
      {"/ipc", ipc_save + R"({"options":{"title":false}}})", "`options.title` must be a text"},
      {"/ipc", ipc_save + R"({"options":{"defaultPath":1}}})", "`options.defaultPath` must be a text"},
      {"/ipc", ipc_message + R"({"message":5}})", "`message` must be a text"},
      {"/ipc", ipc_message + R"({"message":"hi","kind":["error"]}})", "`kind` must be a text"},
      {"/ipc", ipc_message + R"({"options":{"title":{}}}})", "`options.title` must be a text"},
  };
  httplib::Client c("127.0.0.1", s_.port);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    // Sent directly and not through post(), which expects status 200 and would write the body out
    // as JSON text.
    auto r = c.Post(tc.path, token(), tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Parsed with exceptions off, so a reply that is not JSON shows up as a mismatch for this row
    // instead of ending the test.
    EXPECT_EQ(Json::parse(r->body, nullptr, false), err(tc.error));
    // The JSON library puts this text in its exception messages. Finding it would mean that an
    // internal error had reached the page in place of a plain sentence.
    EXPECT_EQ(r->body.find("json.exception"), std::string::npos);
  }
  // None of them touched the waiting dialog, nor opened one.
  EXPECT_EQ(get("/dialog/pending")["value"], list);

  // A field left null counts as not sent.
  auto nulls = ask("open", Json{{"directory", nullptr}, {"title", nullptr}, {"filters", nullptr}});
  // The newer dialog comes second, which is why its fields are read from `list[1]`: its null title
  // became an empty text and its null `directory` became false.
  list = pending(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["title"], "");
  EXPECT_EQ(list[1]["directory"], false);
  // A null `replace` is accepted as well, where "yes" and 1 were refused above.
  EXPECT_EQ(post("/dialog/answer", Json{{"id", list[1]["id"]}, {"value", nullptr}, {"replace", nullptr}}),
            ok(nullptr));
  EXPECT_EQ(nulls.get(), ok(nullptr));
  // The first dialog still takes an answer after the table of bad requests, and cancelling it lets
  // its call return.
  EXPECT_EQ(post("/dialog/answer", Json{{"id", id}, {"value", nullptr}}), ok(nullptr));
  EXPECT_EQ(waiting.get(), ok(nullptr));
}

}  // namespace
