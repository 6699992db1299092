// The plain GET against a real server on 127.0.0.1: redirects of every form, and the failure kinds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "tb/base/http_get.hpp"

using namespace tb::http;

namespace {

// Runs http_get against a live loopback server and compares its answers, failure kinds and texts
// with fixed expectations. SetUp registers the routes, binds a free port and serves from a second
// thread, and the fixture's tests build their urls on base. One group of routes forms a redirect
// chain ending at /d, and the others end in ways the client has to report. TearDown must stop the
// server before joining, because the thread stays in its listen loop until then. The status text
// checks at the end need no server.
class Get : public ::testing::Test {
 protected:
  httplib::Server srv;
  std::thread th;
  std::string base;
  void SetUp() override {
    // The handler keeps only the pointer, so the text must outlive the server; the string literals
    // passed here do.
    auto to = [](const char* where) {
      return [where](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", where);
      };
    };
    srv.Get("/a/b", to("c"));
    srv.Get("/a/c", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // The first visit to /a/c has no step and is sent to "?step=2", which keeps the path and
      // gives /a/c?step=2. The second visit is sent to "c2", which replaces the last part and
      // drops the query: /a/c2.
      res.set_header("Location", req.has_param("step") ? "c2" : "?step=2");
    });
    srv.Get("/a/c2", to("/d"));
    srv.Get("/d", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("done " + req.get_header_value("X-Mine"), "text/plain");
    });
    srv.Get("/ftp", to("ftp://127.0.0.1/file"));
    srv.Get("/bare", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    srv.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // The length promises 100 bytes but the provider gives up after 3, so the client gets a
      // complete head with status 404 and then a body that breaks off.
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        return false;
      });
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base = "http://127.0.0.1:" + std::to_string(port);
    th = std::thread([this] { srv.listen_after_bind(); });
    // stop() only reaches a loop that has started.
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    srv.stop();
    th.join();
  }
};

TEST_F(Get, FollowsRelativeQueryAndAbsolutePathRedirects) {
  GetOptions o;
  // The header has to survive four redirects, /a/b to /a/c to /a/c?step=2 to /a/c2 to /d, since
  // only /d echoes it.
  o.headers.push_back({"X-Mine", "kept"});
  auto r = http_get(base + "/a/b", o);
  ASSERT_TRUE(r.ok()) << r.failure().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done kept");
  EXPECT_EQ(r->url, base + "/d");
}

TEST_F(Get, FailureKindsAndTheirTexts) {
  struct Case {
    std::string url;
    GetOptions opts;
    GetFailureKind kind;
    std::string text;
    // The status of the answer that was being handled when the get failed, or 0 when none arrived.
    int status;
  };
  GetOptions two;
  // With one redirect allowed, /a/b to /a/c is followed and the 302 from /a/c is one too many, so
  // the failure names /a/c and not the url asked for.
  two.max_redirects = 1;
  const std::vector<Case> cases = {
      {base + "/ftp",
       {},
       GetFailureKind::Redirect,
       "error following redirect for url (" + base + "/ftp)",
       302},
      {base + "/a/b", two, GetFailureKind::Redirect, "error following redirect for url (" + base + "/a/c)",
       302},
      {base + "/short", {}, GetFailureKind::Body, "request or response body error", 404},
      {"not an address", {}, GetFailureKind::Build, "builder error", 0},
      {"http://127.0.0.1:1/x",
       {},
       GetFailureKind::Send,
       "error sending request for url (http://127.0.0.1:1/x)",
       0},
  };
  for (const auto& c : cases) {
    auto r = http_get(c.url, c.opts);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.failure().kind, c.kind) << c.url;
    EXPECT_EQ(r.failure().text(), c.text);
    EXPECT_EQ(r.failure().status, c.status) << c.url;
  }
  // A redirect without a target is an answer of its own.
  auto bare = http_get(base + "/bare");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 302);
}

TEST(StatusTexts, CodeReasonAndClass) {
  EXPECT_EQ(status_error_text(404, "u"), "HTTP status client error (404 Not Found) for url (u)");
  EXPECT_EQ(status_error_text(503, "u"), "HTTP status server error (503 Service Unavailable) for url (u)");
  EXPECT_EQ(status_line_text(499), "499 <unknown status code>");
}

}  // namespace
