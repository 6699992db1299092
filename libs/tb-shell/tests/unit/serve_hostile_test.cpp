// Serve mode against hostile local clients: oversized, compressed and chunked bodies, slow and idle
// connections, event streams nobody reads, and outside text echoed into logs and answers. Raw sockets,
// so that each client does exactly what the case says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <thread>

#include "serve_fixture.hpp"

using namespace tb::shell::testing;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;

// Peak and current resident memory of a process, in bytes.
struct Memory {
  std::size_t peak = 0, now = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  while (in >> key) {
    std::size_t kb = 0;
    if (key == "VmHWM:" && in >> kb) m.peak = kb * 1024;
    if (key == "VmRSS:" && in >> kb) m.now = kb * 1024;
  }
  return m;
}

// Reads until the peer closes or `timeout` passes; gives what arrived.
std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// Whether the server has closed (or answered and closed) a connection we never finished.
bool closed_by_server(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
}

// Sends `head`, then up to `body_bytes` of body (chunked framing when `chunked`), while watching for the
// answer; stops sending once the server has answered or stopped reading. Gives the HTTP status, or -1.
int push_body(int port, const std::string& head, std::size_t body_bytes, bool chunked,
              const std::string& body_prefix = {}) {
  int fd = connect_from(port);
  if (fd < 0) return -1;
  if (!send_all(fd, head)) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(MiB, 'x');
  std::string pending = body_prefix;
  std::size_t sent = body_prefix.size();
  std::string answer;
  bool sending = true;
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (sending && pending.empty()) {
      if (sent >= body_bytes) {
        pending = chunked ? "0\r\n\r\n" : "";
        sending = !pending.empty();
        if (!sending) continue;
      } else {
        std::size_t n = std::min(MiB, body_bytes - sent);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        pending = chunked ? size_line + block.substr(0, n) + "\r\n" : block.substr(0, n);
        sent += n;
      }
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) < 0) break;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) sending = false;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) sending = false;
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      if (pending.empty() && sent >= body_bytes && !chunked) sending = false;
    }
  }
  close(fd);
  return status_of(answer);
}

// A gzip stream of `size` zero bytes, made fast: zeros after a full flush compress to the same bytes
// every time, so one segment is repeated; the trailer's checksum is combined, not recomputed.
std::string gzip_of_zeros(std::size_t size) {
  const std::size_t seg = MiB;
  const std::string zeros(seg, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto run = [&](int flush) {
    std::string out(seg, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(seg);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string first = run(Z_FULL_FLUSH), middle = run(Z_FULL_FLUSH), last = run(Z_FINISH);
  deflateEnd(&z);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += first;
  for (std::size_t i = 2; i < size / seg; ++i) out += middle;
  out += last;
  uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(seg)), crc = one;
  for (std::size_t i = 1; i < size / seg; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(seg));
  for (uint32_t v : {static_cast<uint32_t>(crc), static_cast<uint32_t>(size)})
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  return out;
}

std::string head_of(const Served& s, const std::string& path, bool token, const std::string& extra) {
  std::string h =
      "POST " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Type: application/json\r\n";
  if (token) h += "X-Tambrel-Token: " + s.token + "\r\n";
  return h + extra + "\r\n";
}

TEST(ServeHostile, BodiesAreRefusedFromTheHeadersOrCutAtTheLimitAndMemoryStaysBounded) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(call(s, "echo", Json{{"warm", 1}}), ok(Json{{"warm", 1}}));
  const Memory before = memory_of(s.child->pid());
  const std::string gz = gzip_of_zeros(1024 * MiB);
  ASSERT_LT(gz.size(), 2 * MiB);

  struct Case {
    std::string what, path;
    bool token;
    std::string headers;
    std::size_t body;
    bool chunked;
    std::string prefix;
    int want;
  } cases[] = {
      {"chunked 1 GiB without a token",
       "/ipc",
       false,
       "Transfer-Encoding: chunked\r\n",
       1024 * MiB,
       true,
       {},
       401},
      {"1 GiB by length without a token",
       "/ipc",
       false,
       "Content-Length: 1073741824\r\n",
       1024 * MiB,
       false,
       {},
       401},
      {"gzip that expands to 1 GiB", "/ipc", true,
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n", gz.size(), false,
       gz, 415},
      {"chunked 1 GiB with the token",
       "/ipc",
       true,
       "Transfer-Encoding: chunked\r\n",
       1024 * MiB,
       true,
       {},
       413},
      {"1 GiB by length with the token",
       "/ipc",
       true,
       "Content-Length: 1073741824\r\n",
       1024 * MiB,
       false,
       {},
       413},
      {"no length at all", "/ipc", true, "", 8 * MiB, false, {}, 411},
      {"chunked body to a path that takes none",
       "/index.html",
       false,
       "Transfer-Encoding: chunked\r\n",
       64 * MiB,
       true,
       {},
       405},
      {"test hook not asked for",
       "/test/dialog",
       true,
       "Transfer-Encoding: chunked\r\n",
       64 * MiB,
       true,
       {},
       404},
  };
  for (auto& c : cases)
    EXPECT_EQ(push_body(s.port, head_of(s, c.path, c.token, c.headers), c.body, c.chunked, c.prefix), c.want)
        << c.what;

  // Eight parallel 64 MiB uploads without a token.
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < 8; ++i)
    uploads.push_back(std::async(std::launch::async, [&] {
      return push_body(s.port, head_of(s, "/ipc", false, "Content-Length: 67108864\r\n"), 64 * MiB, false);
    }));
  for (auto& u : uploads) EXPECT_EQ(u.get(), 401);

  // The one body that is read (the 64 MiB allowed, then cut) is the most a refused request may cost.
  const Memory after = memory_of(s.child->pid());
  EXPECT_LT(after.peak, before.peak + 200 * MiB) << "peak " << after.peak / MiB << " MiB";
  EXPECT_LT(after.now, before.now + 48 * MiB) << "kept " << after.now / MiB << " MiB";
  // The connection limits held nothing back: a normal call still works.
  EXPECT_EQ(call(s, "echo", Json{{"after", 1}}), ok(Json{{"after", 1}}));
}

TEST(ServeHostile, SlowAndIdleClientsDoNotStarveANormalCall) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  const std::string partial = "POST /ipc HTTP/1.1\r\nHost: " + s.host() + "\r\n";
  // 260 connections that trickle a header, spread over five client addresses (under each one's cap),
  // and 300 kept-alive connections that made one call and now sit idle: more than the worker ceiling.
  std::vector<int> slow, idle;
  for (int i = 0; i < 260; ++i) {
    std::string from = "127.0.0." + std::to_string(2 + i % 5);
    int fd = connect_from(s.port, from.c_str());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, partial.substr(0, 1)));
    slow.push_back(fd);
  }
  const std::string echo = R"({"cmd":"echo"})";
  const std::string one_call =
      "POST /ipc HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Tambrel-Token: " + s.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n" +
      echo;
  for (int i = 0; i < 300; ++i) {
    std::string from = "127.0.1." + std::to_string(2 + i % 6);
    int fd = connect_from(s.port, from.c_str());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, one_call));
    idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One more byte on every slow connection every 500 ms: each read makes progress, none completes.
    for (std::size_t k = 1; !stop; ++k) {
      for (int fd : slow) send(fd, partial.data() + (k % partial.size()), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Answered while every slow connection is still waiting for its header, so not because one was cut.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(s, "echo", Json{{"i", i}}), ok(Json{{"i", i}}));
  std::size_t cut_early = 0;
  for (int fd : slow) cut_early += closed_by_server(fd);
  EXPECT_EQ(cut_early, 0u);

  // A header that never completes is cut at its deadline, trickle or not.
  int watched = slow.front();
  std::string answer = read_until_close(watched, std::chrono::seconds(20));
  EXPECT_EQ(status_of(answer), 408) << answer;
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
  for (int fd : idle) close(fd);
}

TEST(ServeHostile, OneAddressIsCappedAndItsNewestConnectionStillServed) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  // 100 connections from one address that never send a byte: at most the cap stay open.
  std::vector<int> quiet;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from(s.port, "127.0.0.9");
    ASSERT_GE(fd, 0);
    quiet.push_back(fd);
  }
  // The same address's newest connection is served: the oldest waiting one makes room.
  int fd = connect_from(s.port, "127.0.0.9");
  ASSERT_GE(fd, 0);
  std::string body = R"({"cmd":"echo","args":{"k":1}})";
  ASSERT_TRUE(
      send_all(fd, head_of(s, "/ipc", true,
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") +
                       body));
  std::string answer = read_until_close(fd, std::chrono::seconds(10));
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find(R"({"ok":true,"value":{"k":1}})"), std::string::npos) << answer;
  close(fd);
  std::size_t open = 0;
  for (int q : quiet) {
    pollfd p{q, POLLIN, 0};
    poll(&p, 1, 0);
    open += !closed_by_server(q);
  }
  EXPECT_LE(open, 64u);
  EXPECT_GE(open, 60u);  // the cap, less the ones that made room for the newest
  for (int q : quiet) close(q);
}

TEST(ServeHostile, AnEventStreamThatIsNotReadIsDroppedNotBuffered) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  const Memory before = memory_of(s.child->pid());
  // 50 stream clients that never read, with small receive buffers so they stall at once.
  std::vector<int> stalled;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_from(s.port, i % 2 ? "127.0.0.3" : "127.0.0.4");
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, "GET /events?token=" + s.token + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n"));
    stalled.push_back(fd);
  }
  std::this_thread::yield();
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  c.set_read_timeout(30, 0);
  httplib::Headers h = {{"X-Tambrel-Token", s.token}};
  const std::string payload(64 * 1024, 'e');
  const std::string body =
      tb::json::dump(Json{{"cmd", "emit"}, {"args", {{"event", "big://event"}, {"payload", payload}}}});
  for (int i = 0; i < 2000; ++i) {
    auto r = c.Post("/ipc", h, body, "application/json");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  const Memory after = memory_of(s.child->pid());
  EXPECT_LT(after.peak, before.peak + 256 * MiB) << "peak " << after.peak / MiB << " MiB";

  // Each stalled client was dropped: what it can still read ends, well short of the 128 MB sent.
  std::size_t ended = 0;
  for (int fd : stalled) {
    std::string got = read_until_close(fd, std::chrono::seconds(15));
    pollfd p{fd, POLLIN, 0};
    bool end = poll(&p, 1, 0) == 1 && closed_by_server(fd);
    ended += end;
    if (!end) ADD_FAILURE() << "open after " << got.size() << " bytes: " << got.substr(0, 200);
    EXPECT_LT(got.size(), 64 * MiB);
    close(fd);
  }
  EXPECT_EQ(ended, stalled.size());

  // A client that reconnects gets the events again.
  int fresh = connect_from(s.port);
  ASSERT_TRUE(
      send_all(fresh, "GET /events?token=" + s.token + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n"));
  std::string got;
  auto until = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (got.find(": subscribed") == std::string::npos && Clock::now() < until) {
    pollfd p{fresh, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      ssize_t n = recv(fresh, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(call(s, "emit", Json{{"event", "small://event"}, {"payload", 1}}), ok(nullptr));
  until = Clock::now() + std::chrono::seconds(10);
  while (got.find("event: small://event") == std::string::npos && Clock::now() < until) {
    pollfd p{fresh, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      ssize_t n = recv(fresh, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_NE(got.find("event: small://event\ndata: 1\n\n"), std::string::npos) << got.substr(0, 300);
  close(fresh);
}

// Reads what is there without waiting: false once the server has ended the connection.
bool still_open(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

TEST(ServeHostile, EventStreamsCountApartFromCallsAndTheOldestGivesWay) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  // 100 streams from one address, more than its connections and its streams: each taken up in turn.
  std::vector<int> streams;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from(s.port, "127.0.0.5");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /events?token=" + s.token + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << i;
    streams.push_back(fd);
  }
  // The same address's calls are answered, more of them than its connection cap.
  const std::string echo = R"({"cmd":"echo","args":{"k":2}})";
  for (int i = 0; i < 70; ++i) {
    int fd = connect_from(s.port, "127.0.0.5");
    ASSERT_TRUE(
        send_all(fd, head_of(s, "/ipc", true,
                             "Content-Length: " + std::to_string(echo.size()) + "\r\nConnection: close\r\n") +
                         echo));
    std::string answer = read_until_close(fd, std::chrono::seconds(10));
    ASSERT_EQ(status_of(answer), 200) << i << ": " << answer;
    close(fd);
  }
  // The oldest streams gave way to the newest 32, which still hear the events.
  for (int i = 0; i < 68; ++i) {
    read_until_close(streams[i], std::chrono::seconds(10));
    EXPECT_FALSE(still_open(streams[i])) << i;
  }
  for (int i = 68; i < 100; ++i) EXPECT_TRUE(still_open(streams[i])) << i;
  EXPECT_EQ(call(s, "emit", Json{{"event", "last://event"}, {"payload", 7}}), ok(nullptr));
  std::string heard = read_until_close(streams.back(), std::chrono::milliseconds(0));
  for (auto until = Clock::now() + std::chrono::seconds(10);
       heard.find("event: last://event") == std::string::npos && Clock::now() < until;)
    heard += read_until_close(streams.back(), std::chrono::milliseconds(200));
  EXPECT_NE(heard.find("event: last://event\ndata: 7\n\n"), std::string::npos) << heard;
  for (int fd : streams) close(fd);
}

TEST(ServeHostile, OutsideTextIsCutAndEscapedInAnswersAndLogs) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {std::string(4 * MiB, 'c'), "Command " + std::string(200, 'c') + "\u2026 (4194304 bytes) not found"},
      {std::string("nul\0name\nnext", 13), "Command nul\\x00name\\nnext not found"},
      {"plugin:dialog|" + std::string(1000, 'd'),
       "Command plugin:dialog|" + std::string(186, 'd') + "\u2026 (1014 bytes) not allowed by ACL"},
  };
  for (auto& c : cases) {
    Json answer = call(s, c.cmd);
    EXPECT_EQ(answer, err(c.want)) << answer.dump().substr(0, 300);
  }

  // An unknown 8 KB asset path, with a NUL in it: every log line about it is short and escaped.
  httplib::Client client("127.0.0.1", s.port);
  const std::string tail(8000, 'p');
  auto r = client.Get("/a%00b" + tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // the fallback page
  ASSERT_TRUE(s.child->wait_line("Asset `a\\\\x00bppp.*fallback to index.html"));
  std::size_t about = 0;
  for (auto& line : s.child->out_lines()) {
    if (line.find("Asset `a") == std::string::npos) continue;
    ++about;
    EXPECT_LT(line.size(), 800u);
    EXPECT_EQ(line.find('\0'), std::string::npos);
  }
  EXPECT_EQ(about, 3u);
}

TEST(ServeHostile, TestHooksExistOnlyWhenTheTestRunAsks) {
  for (bool asked : {false, true}) {
    Served s = serve({}, {asked ? "TAMBREL_TEST_HOOKS=1" : "TAMBREL_TEST_HOOKS="});
    ASSERT_GT(s.port, 0);
    httplib::Client c("127.0.0.1", s.port);
    httplib::Headers h = {{"X-Tambrel-Token", s.token}};
    auto d = c.Post("/test/dialog", h, "[\"/x\"]", "application/json");
    auto o = c.Get("/test/opened", h);
    ASSERT_TRUE(d && o);
    EXPECT_EQ(d->status, asked ? 200 : 404) << asked;
    EXPECT_EQ(o->status, asked ? 200 : 404) << asked;
    if (asked) {
      EXPECT_EQ(call(s, "plugin:dialog|open", Json{{"options", Json::object()}}), ok(Json("/x")));
      continue;
    }
    // Without the hooks a dialog waits for the page's answer: here a cancel, which answers null.
    auto open = std::async(std::launch::async, [&] {
      return call(s, "plugin:dialog|open", Json{{"options", Json::object()}});
    });
    Json waiting = Json::array();
    for (int i = 0; i < 500 && waiting.empty(); ++i) {
      auto r = c.Get("/dialog/pending", h);
      ASSERT_TRUE(r && r->status == 200);
      waiting = Json::parse(r->body).value("value", Json::array());
      if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting.size(), 1u);
    auto a = c.Post("/dialog/answer", h, Json{{"id", waiting[0]["id"]}, {"value", nullptr}}.dump(),
                    "application/json");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(open.get(), ok(Json()));
  }
}

}  // namespace

namespace {

// Reads every answer on a connection until the server closes it. `closed` tells whether it did within
// `timeout` (a read that ran out of time leaves it false).
struct Drained {
  std::string text;
  bool closed = false;
};
Drained drain(int fd, std::chrono::milliseconds timeout) {
  Drained d;
  auto until = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return d;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return d;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      d.closed = true;
      return d;
    }
    d.text.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t answers_in(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ServeHostile, AMalformedRequestIsAnsweredOnceAndItsConnectionClosed) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  const std::string host = "Host: " + s.host() + "\r\n";
  const std::string token = "X-Tambrel-Token: " + s.token + "\r\n";
  const std::string echo = R"({"cmd":"echo"})";
  const std::string call_head =
      "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n";
  const std::string len = "Content-Length: " + std::to_string(echo.size()) + "\r\n";
  // Whatever follows a malformed request on its connection must never be read as a request of its own.
  const std::string next = "GET / HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    std::string what, request;
    int status;
    std::size_t answers = 1;
  } cases[] = {
      {"a well-formed pair (the count works)", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, 2},
      {"two Host headers, ours first", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"two Host headers, ours second", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400},
      {"two Origin headers",
       call_head + len + "Origin: http://" + s.host() + "\r\nOrigin: http://evil\r\n\r\n" + echo, 400},
      {"two different Content-Length headers", call_head + len + "Content-Length: 40\r\n\r\n" + echo, 400},
      {"two equal Content-Length headers", call_head + len + len + "\r\n" + echo, 400},
      {"Content-Length beside chunked", call_head + len + "Transfer-Encoding: chunked\r\n\r\n" + echo, 400},
      {"two tokens", call_head + token + len + "\r\n" + echo, 400},
      {"a NUL in the request line", std::string("GET /\0x HTTP/1.1\r\n", 18) + host + "\r\n", 400},
      {"a NUL in a header value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"a header line of 8 KiB",
       "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(8192, 'a') + "\r\n\r\n", 400},
      {"a request line of 8 KiB", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 400},
      {"a bare CR inside a line", "GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : " + s.host() + "\r\n\r\n", 400},
      {"a folded header line", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400},
      {"a header line without a colon", "GET / HTTP/1.1\r\n" + host + "nonsense\r\n\r\n", 400},
      {"no protocol version", "GET /\r\n" + host + "\r\n", 400},
      {"an unknown protocol version", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
  };
  for (auto& k : cases) {
    int fd = connect_from(s.port);
    ASSERT_GE(fd, 0) << k.what;
    const std::string last =
        k.answers == 2 ? "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n" : next;
    ASSERT_TRUE(send_all(fd, k.request + last)) << k.what;
    Drained d = drain(fd, std::chrono::seconds(10));
    close(fd);
    EXPECT_TRUE(d.closed) << k.what << "\n" << d.text.substr(0, 400);
    EXPECT_EQ(status_of(d.text), k.status) << k.what << "\n" << d.text.substr(0, 400);
    EXPECT_EQ(answers_in(d.text), k.answers) << k.what << "\n" << d.text.substr(0, 400);
  }
  // The server still serves the token holder.
  EXPECT_EQ(call(s, "echo", Json{{"after", true}}), ok(Json{{"after", true}}));
}

TEST(ServeHostile, RefusedTricklingBodiesDoNotLockOutTheTokenHolder) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  // 64 token-less clients, from the token holder's own address: each sends a refused call announcing
  // 10 MB, then trickles its body; a connection the server ends is opened again at once.
  const std::string refused = "POST /ipc HTTP/1.1\r\nHost: " + s.host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10485760\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> refusals{0}, reopened{0};
  std::thread attackers([&] {
    struct Att {
      int fd = -1;
      std::string got;
      Clock::time_point again{};  // when an ended one opens again
    };
    std::vector<Att> all(64);
    auto open_one = [&](Att& a) {
      a.fd = connect_from(s.port);
      a.got.clear();
      if (a.fd < 0) return;
      fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
      send(a.fd, refused.data(), refused.size(), MSG_NOSIGNAL);
    };
    for (auto& a : all) open_one(a);
    const std::string drip(64, 'x');
    auto next_drip = Clock::now();
    while (!stop) {
      std::vector<pollfd> fds;
      for (auto& a : all) fds.push_back(pollfd{a.fd, static_cast<short>(a.fd < 0 ? 0 : POLLIN), 0});
      poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < all.size(); ++i) {
        Att& a = all[i];
        if (a.fd < 0) {
          if (Clock::now() >= a.again) open_one(a);
          continue;
        }
        bool ended = false;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          ssize_t n = recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) a.got.append(buf, static_cast<std::size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        }
        if (ended) {
          if (status_of(a.got) == 401) ++refusals;
          close(a.fd);
          a.fd = -1;
          // Opened again shortly, as a client that keeps trying does (and not as a storm on the machine).
          a.again = Clock::now() + std::chrono::milliseconds(100);
          ++reopened;
        }
      }
      if (Clock::now() >= next_drip) {
        for (auto& a : all)
          if (a.fd >= 0) send(a.fd, drip.data(), drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        next_drip = Clock::now() + std::chrono::milliseconds(100);
      }
    }
    for (auto& a : all)
      if (a.fd >= 0) close(a.fd);
  });

  // Beside them the token holder calls, each call on a new connection, as a page's fetches may.
  std::size_t calls = 0, good = 0;
  std::chrono::milliseconds slowest{0};
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    httplib::Client c("127.0.0.1", s.port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const auto t0 = Clock::now();
    auto r = c.Post("/ipc", {{"X-Tambrel-Token", s.token}}, R"({"cmd":"echo","args":{"n":1}})",
                    "application/json");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    ++calls;
    good += r && r->status == 200 && r->body == R"({"ok":true,"value":{"n":1}})";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  attackers.join();
  std::printf("token holder: %zu of %zu calls ok (slowest %lld ms); %zu refusals seen, %zu reconnects\n",
              good, calls, static_cast<long long>(slowest.count()), refusals.load(), reopened.load());
  ASSERT_GT(calls, 20u);
  EXPECT_GE(good * 100, calls * 95) << good << " of " << calls;
  // The refused clients were answered and let go, not held while their bodies trickled.
  EXPECT_GT(refusals.load(), 64u);
}

TEST(ServeHostile, AConnectionPushedOverItsAddressBoundIsAnswered503) {
  Served s = serve({}, {"TAMBREL_TEST_HOOKS="});
  ASSERT_GT(s.port, 0);
  // The bound's worth of connections that have begun a request and not finished its header.
  std::vector<int> begun;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_from(s.port, "127.0.0.11");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\n"));
    begun.push_back(fd);
  }
  // One more: the oldest of them makes room and is told so, not dropped without a word.
  int fd = connect_from(s.port, "127.0.0.11");
  ASSERT_GE(fd, 0);
  Drained oldest = drain(begun.front(), std::chrono::seconds(10));
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(status_of(oldest.text), 503) << oldest.text;
  // The newest is served.
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n"));
  Drained newest = drain(fd, std::chrono::seconds(10));
  EXPECT_EQ(status_of(newest.text), 200) << newest.text.substr(0, 200);
  close(fd);
  for (int b : begun) close(b);
}
