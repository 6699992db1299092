// The HTTP client against real servers on 127.0.0.1: answers, failures told apart, redirects, size cap,
// a shared client's connection reuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tb/base/http.hpp"

using namespace std::chrono_literals;
namespace http = tb::http;

namespace {

// A cpp-httplib server on a free loopback port, running until the fixture ends.
class HttpServer : public ::testing::Test {
 protected:
  // Routes are registered and the port is bound before the thread starts, so the handlers and
  // port_ are in place before serving begins. Handlers run on the server's threads; those that
  // touch fixture state capture this and take m_.
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_header("X-Thing", "one");
      res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // The bar separates the content type from the body, so a type the client added by itself
      // would show up before it: "raw" without a type must come back as "|raw".
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    srv_.Delete("/thing", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 204;
      (void)req;
    });
    srv_.Put("/thing", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("put:" + req.body, "text/plain");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
    });
    srv_.Get("/redirect",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Get("/to-ftp",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10'000, 'x'), "text/plain");
    });
    srv_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // Chunked answers carry no length, so a client can notice an oversized body only while it
      // arrives. Ten parts of 1000 bytes give the same 10,000 bytes as /big.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string part(1000, 'y');
        for (int i = 0; i < 10; ++i) sink.write(part.data(), part.size());
        sink.done();
        return true;
      });
    });
    srv_.Get("/many-headers", [](const httplib::Request&, httplib::Response& res) {
      // 3000 values of 100 bytes make at least 300,000 bytes of head, above the 262,144 limit,
      // while the body is only five bytes.
      for (int i = 0; i < 3000; ++i) res.set_header("X-Pad-" + std::to_string(i), std::string(100, 'h'));
      res.set_content("small", "text/plain");
    });
    srv_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m_);
      // Holds the request until TearDown sets released_. The predicate covers spurious wakeups and
      // a release that came before the wait.
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // A body that moves slowly but never stops for long, and one that stops after its first part.
    srv_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // Eight single bytes with 300 ms after each take about 2.4 s in all, yet no pause comes
        // near the 1000 ms stall limit used by the test.
        for (int i = 0; i < 8; ++i) {
          sink.write("t", 1);
          std::this_thread::sleep_for(300ms);
        }
        sink.done();
        return true;
      });
    });
    srv_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // The head and these four bytes go out before the wait, so the client has a status when
        // the body stops moving.
        sink.write("part", 4);
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return released_; });
        return false;
      });
    });
    srv_.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // A connection keeps its client port for life, so requests on a reused connection insert the
      // same number and the set's size counts distinct connections.
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // The socket listens from bind on: early connections wait in its backlog.
  }
  // The waiting handlers are released before the stop: a server thread still blocked in /hang or
  // /stall-body would keep the listen loop from finishing, and join would then wait forever.
  // Setting the flag under m_ means a handler between its check and its sleep cannot miss the
  // notification.
  void TearDown() override {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_. It goes from false to true once, in TearDown, and a new fixture object is made
  // for the next test.
  bool released_ = false;
  // Guarded by m_, because server threads insert while a test may read.
  std::set<int> ports_;
};

TEST_F(HttpServer, AGetAnswersStatusReasonHeadersAndBody) {
  http::Request req;
  req.url = url("/hello");
  req.headers = {{"X-Who", "me"}};
  auto out = http::send(req);
  ASSERT_TRUE(out.ok()) << out.failure().message;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->reason, "OK");
  EXPECT_EQ(out->body, "hi me");
  // The server sent "X-Thing", so this lookup also shows that header names match without regard to
  // case. An absent header gives a null pointer, not an empty value.
  ASSERT_NE(out->header("x-thing"), nullptr);
  EXPECT_EQ(*out->header("x-thing"), "one");
  EXPECT_EQ(out->header("X-Absent"), nullptr);
}

TEST_F(HttpServer, MethodsAndBodiesReachTheServerAsGiven) {
  // One client serves the whole table, so nothing may carry over between requests: the JSON
  // content type of the first row must not appear in the second, nor a body or method in a later
  // one.
  http::Client client;
  struct Case {
    const char* method;
    const char* path;
    // An empty optional means no body was given; the rows with nullopt check that POST and PUT
    // still work then.
    std::optional<std::string> body;
    std::vector<http::Header> headers;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      // No content type of our own: the server sees exactly what the caller set, or none.
      {"POST",
       "/echo",
       std::string("[1,2]"),
       {{"Content-Type", "application/json"}},
       201,
       "application/json|[1,2]"},
      {"POST", "/echo", std::string("raw"), {}, 201, "|raw"},
      {"POST", "/echo", std::nullopt, {}, 201, "|"},
      // A body above curl's 1 KiB "Expect: 100-continue" threshold goes out at once.
      {"POST", "/echo", std::string(5000, 'b'), {}, 201, nullptr},
      {"PUT", "/thing", std::string("v"), {}, 200, "put:v"},
      {"PUT", "/thing", std::nullopt, {}, 200, "put:"},
      {"DELETE", "/thing", std::nullopt, {}, 204, ""},
      {"GET", "/missing", std::nullopt, {}, 404, "Not found"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.url = url(c.path);
    req.body = c.body;
    req.headers = c.headers;
    auto out = client.send(req);
    // A 404 counts as ok() here: a failure means that no complete answer was obtained, not that
    // the status was an error.
    ASSERT_TRUE(out.ok()) << c.method << " " << c.path << ": " << out.failure().message;
    EXPECT_EQ(out->status, c.status) << c.method << " " << c.path;
    // Only the 5000-byte row has a null answer, and its expectation is built from the body. A new
    // row with a null answer therefore needs a body, since the optional is dereferenced below.
    if (c.answer)
      EXPECT_EQ(out->body, c.answer) << c.method << " " << c.path;
    else
      EXPECT_EQ(out->body, "|" + *c.body);
  }
}

TEST_F(HttpServer, RedirectsAreFollowedOnlyWhenAsked) {
  http::Request req;
  req.url = url("/redirect");
  // Redirects are off by default, so the 302 itself is the answer, with its Location left for the
  // caller.
  auto off = http::send(req);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->status, 302);
  ASSERT_NE(off->header("Location"), nullptr);

  req.follow_redirects = true;
  auto on = http::send(req);
  ASSERT_TRUE(on.ok()) << on.failure().message;
  EXPECT_EQ(on->status, 200);
  // The url of the answer is the address finally reached, not the one asked for.
  EXPECT_EQ(on->url, url("/hello"));
  // Only the final answer's headers are kept.
  EXPECT_EQ(on->header("Location"), nullptr);

  req.url = url("/loop");
  // The route points at itself, so the chain would never end; running past three redirects turns
  // it into a failure.
  req.max_redirects = 3;
  auto loop = http::send(req);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.failure().kind, http::FailureKind::Other);

  // follow_redirects is still on from above. The first hop is plain http and succeeds, so it is
  // the ftp target that makes this fail.
  req.url = url("/to-ftp");
  auto ftp = http::send(req);
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.failure().kind, http::FailureKind::Other);
}

TEST_F(HttpServer, TheSizeCapStopsLongAnswersWithOrWithoutALength) {
  for (const char* path : {"/big", "/big-chunked"}) {
    http::Request req;
    req.url = url(path);
    req.max_body = 1000;
    auto capped = http::send(req);
    ASSERT_FALSE(capped.ok()) << path;
    EXPECT_EQ(capped.failure().kind, http::FailureKind::TooLarge) << path;
    // The cap is inclusive: a body of exactly 10,000 bytes passes a cap of 10,000.
    req.max_body = 10'000;
    auto fits = http::send(req);
    ASSERT_TRUE(fits.ok()) << path << ": " << fits.failure().message;
    EXPECT_EQ(fits->body.size(), 10'000u) << path;
  }
  // A head of thousands of headers costs memory as a body does; its limit holds whatever the body's is.
  http::Request req;
  req.url = url("/many-headers");
  auto head = http::send(req);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.failure().kind, http::FailureKind::TooLarge);
  EXPECT_EQ(head.failure().message, "answer head larger than 262144 bytes");
}

TEST_F(HttpServer, ASilentServerEndsInATimeout) {
  http::Request req;
  req.url = url("/hang");
  // The handler answers only after TearDown releases it, so the client's own limit is the one
  // thing that can end this call.
  req.timeout = 300ms;
  auto out = http::send(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, http::FailureKind::Timeout);
  EXPECT_EQ(out.failure().url, req.url);
}

TEST_F(HttpServer, TheStallLimitEndsOnlyAnExchangeThatStopsMoving) {
  struct Case {
    const char* path;
    bool completes;
    // Whether the failure should carry a status: /stall-body sent its head before stopping, /hang
    // sent nothing.
    bool head_arrived;
  } cases[] = {{"/hang", false, false}, {"/stall-body", false, true}, {"/trickle", true, true}};
  for (const auto& c : cases) {
    http::Request req;
    req.url = url(c.path);
    // Zero switches the limit on the whole exchange off, as the completed 2.4 s trickle shows,
    // which leaves the stall limit alone to end the other two.
    req.timeout = 0ms;
    req.stall_timeout = 1000ms;
    const auto started = std::chrono::steady_clock::now();
    auto out = http::send(req);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.completes) {
      ASSERT_TRUE(out.ok()) << c.path << ": " << out.failure().message;
      EXPECT_EQ(out->body, "tttttttt");
      EXPECT_GT(took, 2000ms) << "the trickle outlasts the stall limit";
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.path;
    EXPECT_EQ(out.failure().kind, http::FailureKind::Timeout) << c.path;
    EXPECT_EQ(out.failure().status != 0, c.head_arrived) << c.path;
    // Far above the one-second limit to leave a loaded machine room, while still catching a call
    // that hangs.
    EXPECT_LT(took, 20s) << c.path;
  }
}

TEST_F(HttpServer, ASharedClientReusesItsConnectionsAcrossThreads) {
  http::Client client;
  http::Request req;
  req.url = url("/port");
  // Each send finishes before the next starts, so the connection is idle again and can be reused:
  // five requests, one port.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(req).ok());
  {
    // The handlers insert from server threads, so the test takes the same lock to read.
    std::lock_guard lock(m_);
    EXPECT_EQ(ports_.size(), 1u);
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // Each thread sends through its own copy of the shared client. The lambda captures client,
      // req and good by reference, so the threads must be joined before these go out of scope.
      http::Client copy = client;
      for (int i = 0; i < 20; ++i)
        if (auto out = copy.send(req); out.ok() && out->body == "ok") ++good;
    });
  for (auto& t : threads) t.join();
  // Six threads of 20 requests each. Bad answers are not counted, so a single one leaves the total
  // below 120.
  EXPECT_EQ(good.load(), 120);
}

// A listener that accepts and closes at once, before any answer.
TEST(HttpFailures, AConnectionClosedWithoutAnAnswerIsClosed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // The port was left at 0, so bind picked a free one; this writes the chosen port back into a for
  // the url.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread closer([fd] {
    int c = accept(fd, nullptr, nullptr);
    // The request is read before closing, because closing a socket with unread data makes Linux
    // send a reset instead of an orderly end.
    char buf[1024];
    (void)!read(c, buf, sizeof buf);
    close(c);
  });
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  auto out = http::send(req);
  // Joined before the listener is closed, and both before the first check on the outcome: an
  // ASSERT that returned with the thread still joinable would end the whole program.
  closer.join();
  close(fd);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, http::FailureKind::Closed);
}

TEST(HttpFailures, NoListenerIsAConnectFailure) {
  // A port that was free a moment ago: nothing listens there now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket was bound only to learn a free port and never listened, so once it is closed a
  // connection there is refused.
  close(fd);
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  auto out = http::Client().send(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, http::FailureKind::Connect);
}

TEST(HttpFailures, RequestsThatCannotBeMadeFailBeforeSending) {
  struct Case {
    const char* what;
    http::Request req;
  };
  // Builds a request in one expression so the table can hold it; fields not named here keep their
  // defaults.
  auto with = [](std::string method, std::string url, std::vector<http::Header> headers) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  };
  // The address is unreachable on purpose: a request that got as far as connecting would fail otherwise.
  const Case cases[] = {
      {"a line feed in a value", with("GET", "http://127.0.0.1:1/", {{"X-API-Key", "ab\ncd"}})},
      {"a DEL byte in a value", with("GET", "http://127.0.0.1:1/", {{"X-API-Key", "ab\x7f"}})},
      {"a blank in a name", with("GET", "http://127.0.0.1:1/", {{"X Key", "v"}})},
      {"an empty name", with("GET", "http://127.0.0.1:1/", {{"", "v"}})},
      {"a method with a blank", with("GE T", "http://127.0.0.1:1/", {})},
      {"no scheme", with("GET", "127.0.0.1:1/", {})},
      {"another scheme", with("GET", "file:///etc/passwd", {})},
      {"no address", with("GET", "", {})},
      {"garbage", with("GET", "http://[::1/", {})},
  };
  for (const auto& c : cases) {
    // Build and not Connect is the point: the request must be rejected before any connection is
    // tried.
    auto out = http::send(c.req);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.failure().kind, http::FailureKind::Build) << c.what;
  }
  // A tab is a legal part of a value.
  http::Request tab = with("GET", "http://127.0.0.1:1/", {{"X-A", "a\tb"}});
  auto out = http::send(tab);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, http::FailureKind::Connect);
}

TEST(HttpReason, StandardPhrases) {
  EXPECT_EQ(http::standard_reason(404), "Not Found");
  EXPECT_EQ(http::standard_reason(500), "Internal Server Error");
  EXPECT_EQ(http::standard_reason(429), "Too Many Requests");
  // A code without a standard phrase gives this placeholder, not an empty string.
  EXPECT_EQ(http::standard_reason(599), "<unknown status code>");
}

}  // namespace
