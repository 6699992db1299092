// Serve mode end to end: the test program on a real loopback port, driven by a real HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <regex>

#include "serve_fixture.hpp"

using namespace tb::shell::testing;

namespace {

// One server process serves the whole suite, so the dialog queue, the opener's record and the
// subscription ids carry over from one test to the next. A test that adds to them must leave them
// in a state the later tests can live with.
class ServeMode : public ::testing::Test {
 protected:
  // The scripted dialogs and the opener's record are part of this run.
  static void SetUpTestSuite() { s_ = new Served(serve({}, {"TAMBREL_TEST_HOOKS=1"})); }
  // The pointer is cleared so that a later use fails plainly on null instead of reaching a deleted
  // object, and a repeated run can fill it again.
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  // Static because gtest builds a new fixture object for each test; an ordinary member would start
  // the server anew each time.
  static Served* s_;
};
Served* ServeMode::s_ = nullptr;

// Unknown names, refused commands, lost answers and thrown exceptions all come back as an error
// envelope, not as a broken request. Names are matched by case, so "Echo" is not found although
// "echo" is. The false from on_main_thread shows that a call runs off the main thread.
TEST_F(ServeMode, CallsAnswerWithTheirEnvelope) {
  struct Case {
    std::string cmd;
    Json args;
    Json want;
  } cases[] = {
      {"echo", Json{{"a", 1}, {"b", "x"}}, ok(Json{{"a", 1}, {"b", "x"}})},
      {"echo", Json::object(), ok(Json::object())},
      {"async_echo", Json{{"n", 2}}, ok(Json{{"n", 2}})},
      {"fail", Json::object(), err("outer text")},
      {"nope", Json::object(), err("Command nope not found")},
      {"decline", Json::object(), err("Command decline not found")},
      {"Echo", Json::object(), err("Command Echo not found")},
      {"drop", Json::object(), err("Command drop ended without an answer")},
      {"throw", Json::object(), err("Command throw failed: boom")},
      {"on_main_thread", Json::object(), ok(false)},
      {"setup_runs", Json::object(), ok(1)},
  };
  // The whole envelope is compared, so an extra or missing field fails the case too.
  for (auto& c : cases) EXPECT_EQ(call(*s_, c.cmd, c.args), c.want) << c.cmd;
}

// There are two layers of refusal here. The ACL refuses by command name, even for the bare
// "plugin:event". An opener command passes the ACL and is then refused for its argument, such as a
// file: address or a relative path, with a different message. Removing a subscription that does
// not exist, id 99, still answers ok with null.
TEST_F(ServeMode, ShellCommandsGoThroughTheAcl) {
  struct Case {
    std::string cmd;
    Json args;
    Json want;
  } cases[] = {
      {"plugin:window|set_title", Json{{"title", "x"}},
       err("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:dialog|ask", Json::object(), err("Command plugin:dialog|ask not allowed by ACL")},
      {"plugin:fs|read_file", Json::object(), err("Command plugin:fs|read_file not allowed by ACL")},
      {"plugin:event", Json::object(), err("Command plugin:event not allowed by ACL")},
      {"plugin:event|unlisten", Json{{"event", "a://b"}, {"eventId", 99}}, ok(nullptr)},
      {"plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}},
       err("Not allowed to open url file:///etc/passwd")},
      {"plugin:opener|open_url", Json{{"url", "javascript:alert(1)"}},
       err("Not allowed to open url javascript:alert(1)")},
      {"plugin:opener|reveal_item_in_dir", Json{{"paths", {"relative/x"}}},
       err("not an absolute path: relative/x")},
  };
  for (auto& c : cases) EXPECT_EQ(call(*s_, c.cmd, c.args), c.want) << c.cmd;
}

TEST_F(ServeMode, ListenAnswersFreshSubscriptionIds) {
  Json args{{"event", "player://event"}, {"target", {{"kind", "Any"}}}, {"handler", 3}};
  // Declarators in one statement are evaluated left to right, so the call for a has finished
  // before the one for b starts. The arguments are identical, hence only the id can tell the two
  // subscriptions apart.
  Json a = call(*s_, "plugin:event|listen", args), b = call(*s_, "plugin:event|listen", args);
  ASSERT_TRUE(a["ok"].get<bool>()) << a;
  ASSERT_TRUE(a["value"].is_number_unsigned());
  EXPECT_NE(a["value"], b["value"]);
  EXPECT_EQ(call(*s_, "plugin:event|listen", Json::object()), err("missing event name"));
}

// Open and save draw from one shared queue, and each call takes the front entry whatever its
// options say. Three entries are queued and four dialogs are run, so the fourth meets an empty
// queue.
TEST_F(ServeMode, ScriptedDialogsAnswerInOrderAndOpenerRecords) {
  httplib::Client c("127.0.0.1", s_->port);
  httplib::Headers h = {{"X-Tambrel-Token", s_->token}};
  // A string stands for one chosen path, an array for several, and null for a cancelled dialog.
  auto r = c.Post("/test/dialog", h, R"(["/music/a", ["/x", "/y"], null])", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(call(*s_, "plugin:dialog|open", Json{{"options", {{"directory", true}}}}), ok("/music/a"));
  // Two plain strings in braces become a JSON array; only a list made up of key and value pairs
  // would become an object.
  EXPECT_EQ(call(*s_, "plugin:dialog|open", Json{{"options", {{"multiple", true}}}}), ok(Json{"/x", "/y"}));
  EXPECT_EQ(call(*s_, "plugin:dialog|save", Json{{"options", Json::object()}}), ok(nullptr));
  EXPECT_EQ(call(*s_, "plugin:dialog|save", Json{{"options", Json::object()}}),
            ok(nullptr));  // queue empty: cancel

  EXPECT_EQ(c.Post("/test/dialog", h, R"({"not":"array"})", "application/json")->status, 400);

  // Addresses and revealed paths land in one common record, in call order.
  EXPECT_EQ(call(*s_, "plugin:opener|open_url", Json{{"url", "https://example.org/x"}}), ok(nullptr));
  EXPECT_EQ(call(*s_, "plugin:opener|open_url", Json{{"url", "mailto:a@b.c"}}), ok(nullptr));
  EXPECT_EQ(call(*s_, "plugin:opener|reveal_item_in_dir", Json{{"paths", {"/music/a.flac"}}}), ok(nullptr));
  auto o = c.Get("/test/opened", h);
  ASSERT_TRUE(o);
  // The comparison is exact, so a test that opens something successfully before this one would
  // make it fail.
  Json opened = Json::parse(o->body);
  // Earlier tests may have opened nothing; refused addresses never appear.
  EXPECT_EQ(opened, (Json{"https://example.org/x", "mailto:a@b.c", "/music/a.flac"}));
}

TEST_F(ServeMode, ALongCommandDoesNotHoldUpOthers) {
  // wait_gate holds a command thread until open_gate runs; with one serial thread this would hang.
  auto held = std::async(std::launch::async, [] { return call(*s_, "wait_gate"); });
  EXPECT_EQ(call(*s_, "open_gate"), ok(nullptr));
  // The explicit async policy matters here: a deferred future would report deferred, never ready.
  // Readiness is asserted before get(), which would wait without a limit.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(held.get(), ok("passed"));
}

// A path such as /albums gets the same page as / with status 200 instead of a 404, so a route
// known only to the page can be loaded directly. The page itself needs no token: /?token=zzz is
// served although that token is wrong.
TEST_F(ServeMode, AssetsFollowTheFallbackChain) {
  httplib::Client c("127.0.0.1", s_->port);
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("shell test page"), std::string::npos);
  // Equality, not a prefix match: a charset suffix on the type would fail here.
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
  struct Case {
    std::string path, contains;
  } cases[] = {{"/index.html", "shell test page"},
               {"/albums", "shell test page"},
               {"/page", "<p>page</p>"},
               {"/sub", "<p>sub</p>"},
               {"/assets/app.js", "messageHandlers"},
               {"/?token=zzz", "shell test page"}};
  for (auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_NE(r->body.find(k.contains), std::string::npos) << k.path;
  }
  EXPECT_EQ(c.Get("/assets/app.js")->get_header_value("Content-Type"), "text/javascript");
}

// A missing or wrong token gives 401, a foreign Host or Origin gives 403. The token must match in
// full: one extra character or only its first four are both refused. Even "localhost" with the
// right port is refused, since the name in the header counts and not the address it resolves to. A
// request without an Origin passes.
TEST_F(ServeMode, TokenHostAndOriginAreChecked) {
  httplib::Client c("127.0.0.1", s_->port);
  const std::string body = R"({"cmd":"echo","args":{}})";
  const std::string good_origin = "http://" + s_->host();
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"X-Tambrel-Token", s_->token + "x"}}, 401},
      {"short token", {{"X-Tambrel-Token", s_->token.substr(0, 4)}}, 401},
      {"right token", {{"X-Tambrel-Token", s_->token}}, 200},
      {"own origin", {{"X-Tambrel-Token", s_->token}, {"Origin", good_origin}}, 200},
      {"other origin", {{"X-Tambrel-Token", s_->token}, {"Origin", "http://evil.example"}}, 403},
      {"other host",
       {{"X-Tambrel-Token", s_->token}, {"Host", "evil.example:" + std::to_string(s_->port)}},
       403},
      {"localhost name",
       {{"X-Tambrel-Token", s_->token}, {"Host", "localhost:" + std::to_string(s_->port)}},
       403},
  };
  for (auto& k : cases) {
    auto r = c.Post("/ipc", k.headers, body, "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    // Without this header a browser keeps the answer from pages of other origins; it must be
    // missing on successful answers as well.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << k.what;
  }
  // The stream takes its token from the query, because a browser's EventSource cannot set request
  // headers.
  EXPECT_EQ(c.Get("/events")->status, 401);
  EXPECT_EQ(c.Get("/events?token=nope")->status, 401);
  EXPECT_EQ(c.Get("/test/opened")->status, 401);
  EXPECT_EQ(c.Post("/test/dialog", "[]", "application/json")->status, 401);
  // No token is sent and the answer is still 403, so the host check also covers the page, which is
  // open to callers without a token.
  EXPECT_EQ(c.Get("/", {{"Host", "evil.example"}})->status, 403);

  // The custom token header forces a browser to send this preflight before a call from another
  // origin. Only the absent permission is checked, not the status.
  auto opt = c.Options("/ipc", {{"Origin", good_origin}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_header("Access-Control-Allow-Origin"));
}

// A JSON call must be an object with a string cmd, and its args must be an object, null or left
// out. Each refusal still carries an envelope with ok set to false.
TEST_F(ServeMode, BadBodiesAreRefusedAndBytesBodiesFlagged) {
  httplib::Client c("127.0.0.1", s_->port);
  httplib::Headers h = {{"X-Tambrel-Token", s_->token}};
  for (std::string body :
       {"not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"echo","args":[1]})"}) {
    auto r = c.Post("/ipc", h, body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_FALSE(Json::parse(r->body)["ok"].get<bool>()) << body;
  }
  // Null args reach the command as an empty object, so echo returns {}.
  EXPECT_EQ(Json::parse(c.Post("/ipc", h, R"({"cmd":"echo","args":null})", "application/json")->body),
            ok(Json::object()));
  // A raw body has no room for the command name, so it travels in a header. The command answers
  // true for the raw body and false when it is called through JSON below.
  httplib::Headers hb = {{"X-Tambrel-Token", s_->token}, {"X-Tambrel-Cmd", "bytes"}};
  auto r = c.Post("/ipc", hb, std::string("\x01\x02", 2), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body), ok(true));
  EXPECT_EQ(call(*s_, "bytes"), ok(false));
}

TEST_F(ServeMode, EventsReachEveryStreamClient) {
  // A client that accepts compression must still get each event at once.
  SseReader a(s_->port, s_->token), b(s_->port, s_->token, {{"Accept-Encoding", "gzip, deflate, br"}});
  // Both streams must be registered before anything is emitted; an event sent earlier could miss
  // one of them.
  ASSERT_TRUE(a.wait_for(": subscribed"));
  ASSERT_TRUE(b.wait_for(": subscribed"));
  EXPECT_EQ(
      call(*s_, "emit", Json{{"event", "scan://progress"}, {"payload", {{"done", 3}, {"note", "a\nb"}}}}),
      ok(nullptr));
  EXPECT_EQ(call(*s_, "emit", Json{{"event", "library://changed"}}), ok(nullptr));
  // The line break inside the note stays escaped as \n in the JSON. A real one would end the data
  // line and split the frame.
  const std::string f1 = "event: scan://progress\ndata: {\"done\":3,\"note\":\"a\\nb\"}\n\n";
  // An event emitted without a payload is sent as null, not with an empty data line.
  const std::string f2 = "event: library://changed\ndata: null\n\n";
  for (SseReader* r : {&a, &b}) {
    ASSERT_TRUE(r->wait_for(f2)) << r->text;
    // Waiting for f2 alone is enough: if f1 never came, find returns npos, the largest value, and
    // the comparison fails.
    EXPECT_LT(r->text.find(f1), r->text.find(f2)) << r->text;
  }
  // The page's own emit reaches the streams too.
  EXPECT_EQ(call(*s_, "plugin:event|emit", Json{{"event", "page://hello"}, {"payload", 1}}), ok(nullptr));
  EXPECT_TRUE(a.wait_for("event: page://hello\ndata: 1\n\n"));
}

TEST(ServeModeProcess, SigtermRunsTheExitEventsThenEndsWithZero) {
  // Each signal ends its process, so every round needs a server of its own.
  for (int sig : {SIGTERM, SIGINT}) {
    Served s = serve();
    ASSERT_GT(s.port, 0);
    SseReader sse(s.port, s.token);
    ASSERT_TRUE(sse.wait_for(": subscribed"));
    s.child->signal(sig);
    auto code = s.child->wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << sig;
    // The stream was opened before the signal, so the closing status event must be delivered to it
    // before the process ends.
    EXPECT_TRUE(sse.wait_for(
        "event: slsk://status\ndata: {\"connected\":false,\"logged_in\":false,\"running\":false}\n\n"))
        << sse.text;
    s.child->wait_line("^run-event Exit$");  // output may still be in the pipe after the exit
    auto lines = s.child->out_lines();
    std::vector<std::string> events;
    // rfind with position 0 is a prefix test. Other output is ignored, but the run events must
    // match exactly, with none repeated or out of order.
    for (auto& l : lines)
      if (l.rfind("run-event ", 0) == 0) events.push_back(l);
    EXPECT_EQ(events,
              (std::vector<std::string>{"run-event Ready", "run-event ExitRequested", "run-event Exit"}));
  }
}

TEST(ServeModeProcess, ExitFromACommandEndsWithItsCode) {
  Served s = serve();
  ASSERT_GT(s.port, 0);
  // The caller still gets its answer although the command ends the process.
  EXPECT_EQ(call(s, "exit", Json{{"code", 3}}), ok(nullptr));
  // An empty optional never equals 3, so a missing exit code fails here without a separate check.
  EXPECT_EQ(s.child->wait_exit(), 3);
}

TEST(ServeModeProcess, AFailingSetupHookEndsTheProcess) {
  Child c({TB_SHELL_TESTAPP, "--serve", "--fail-setup", "reading config file"}, {"NO_COLOR=1"});
  auto code = c.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  // The closing newline is part of the match, so nothing may follow the reason on its line.
  EXPECT_NE(
      c.err_text().find("Failed to setup app: error encountered during setup hook: reading config file\n"),
      std::string::npos)
      << c.err_text();
  EXPECT_EQ(c.err_text().find("root cause"), std::string::npos);
  // The process has already ended, so a zero timeout only looks through what was printed.
  EXPECT_FALSE(c.wait_line("serving the interface", std::chrono::milliseconds(0)));
}

TEST(ServeModeProcess, TokenComesFromOptionsThenEnvironmentThenRandom) {
  // Both sources are set, which shows that the option wins over the environment.
  Served opt = serve({"--token", "from-options"}, {"TAMBREL_SERVE_TOKEN=from-env"});
  EXPECT_EQ(opt.token, "from-options");
  Served env = serve({}, {"TAMBREL_SERVE_TOKEN=from-env"});
  EXPECT_EQ(env.token, "from-env");
  Served r1 = serve({}, {"TAMBREL_SERVE_TOKEN="}), r2 = serve({}, {"TAMBREL_SERVE_TOKEN="});
  // regex_match covers the whole string: exactly 32 lowercase hex digits, which is 128 bits. The
  // inequality below shows that the value is drawn anew for each process.
  EXPECT_TRUE(std::regex_match(r1.token, std::regex("[0-9a-f]{32}"))) << r1.token;
  EXPECT_NE(r1.token, r2.token);
  EXPECT_EQ(call(env, "echo", Json{{"k", 1}}), ok(Json{{"k", 1}}));
}

TEST(ServeModeProcess, AGivenPortIsUsedAndATakenOneFailsTheBuild) {
  Served first = serve();
  ASSERT_GT(first.port, 0);
  // The first server has to stay alive through this test, since it is what holds the port.
  Child second({TB_SHELL_TESTAPP, "--serve", "--port", std::to_string(first.port)}, {"NO_COLOR=1"});
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_NE(second.err_text().find("is taken"), std::string::npos) << second.err_text();
}

// With plugins loaded, a refused shell command is "not allowed by ACL"; without them, the same
// kind of name falls through to the ordinary "not found".
TEST(ServeModeProcess, WithoutPluginsShellCommandsAreNotFound) {
  Served s = serve({"--no-plugins"});
  EXPECT_EQ(call(s, "plugin:dialog|open", Json{{"options", Json::object()}}),
            err("Command plugin:dialog|open not found"));
}

}  // namespace

TEST_F(ServeMode, EveryAnswerForbidsFraming) {
  // Headers is a multimap, so the count also catches a header sent twice. It is tested before the
  // iterator is used, because find returns end() for a missing header and that must not be
  // dereferenced.
  auto framing_refused = [](const httplib::Headers& h) {
    auto csp = h.find("Content-Security-Policy");
    auto xfo = h.find("X-Frame-Options");
    return h.count("Content-Security-Policy") == 1 && csp->second == "frame-ancestors 'none'" &&
           h.count("X-Frame-Options") == 1 && xfo->second == "DENY";
  };
  httplib::Client c("127.0.0.1", s_->port);
  const httplib::Headers token = {{"X-Tambrel-Token", s_->token}};
  const std::string echo = R"({"cmd":"echo","args":{}})";
  struct Case {
    std::string what;
    httplib::Result r;
    int status;
  };
  // The requests are sent while the list is built, and the loop afterwards only inspects the
  // stored results. Refusals are included because the headers must not depend on a route having
  // succeeded.
  std::vector<Case> cases;
  cases.push_back({"the page", c.Get("/"), 200});
  cases.push_back({"the page by another path", c.Get("/albums"), 200});
  cases.push_back({"an asset", c.Get("/assets/app.js"), 200});
  cases.push_back({"a call", c.Post("/ipc", token, echo, "application/json"), 200});
  cases.push_back({"a call without the token", c.Post("/ipc", echo, "application/json"), 401});
  cases.push_back({"another host", c.Get("/", {{"Host", "evil.example"}}), 403});
  cases.push_back({"a refused method", c.Put("/", "", "text/plain"), 405});
  for (auto& k : cases) {
    ASSERT_TRUE(k.r) << k.what;
    EXPECT_EQ(k.r->status, k.status) << k.what;
    EXPECT_TRUE(framing_refused(k.r->headers)) << k.what;
  }

  // The event stream: its headers, read before the first frame.
  httplib::Client sc("127.0.0.1", s_->port);
  httplib::Headers stream_headers;
  int stream_status = 0;
  sc.Get(
      "/events?token=" + s_->token,
      [&](const httplib::Response& res) {
        // Status and headers are copied out here because returning false cancels the request, and
        // the Result of a cancelled request holds no response. Without the cancel, Get would keep
        // reading a stream that does not end by itself.
        stream_status = res.status;
        stream_headers = res.headers;
        return false;
      },
      [](const char*, size_t) { return false; });
  // The status starts at 0, so a request that never got an answer fails here.
  EXPECT_EQ(stream_status, 200);
  EXPECT_TRUE(framing_refused(stream_headers)) << "the event stream";

  // An answer written before any route runs: a malformed request.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(s_->port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  // If the server keeps the connection open, recv fails after ten seconds and the loop ends, so
  // the test cannot hang.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Two Host lines make the request malformed, although the first one is correct.
  std::string bad = "GET / HTTP/1.1\r\nHost: " + s_->host() + "\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(fd, bad));
  std::string got;
  char buf[4096];
  // The answer may arrive in several pieces, so reading goes on until the peer closes (0) or an
  // error or timeout occurs (-1).
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  // The line breaks on both sides require a complete header line with exactly this value.
  EXPECT_NE(got.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << got;
}
