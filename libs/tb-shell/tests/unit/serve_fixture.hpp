// The shell's test program in serve mode for the tests: start it, read its address, call it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "tb/base/json.hpp"

namespace tb::shell::testing {

using tb::Json;

// Starts the test program as a child process, learns its port and token from the address line it
// prints, and talks to it over loopback. Served owns the child and carries that address, so it has
// to outlive the clients that use it. Calls go through an HTTP client, raw sockets serve the cases
// that need exact bytes or a chosen source address, and SseReader collects an event stream in the
// background for tests to wait on.
struct Served {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string token;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

inline Served serve(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
  std::vector<std::string> args = {TB_SHELL_TESTAPP, "--serve"};
  args.insert(args.end(), extra.begin(), extra.end());
  env.push_back("NO_COLOR=1");
  Served s;
  s.child = std::make_unique<Child>(args, env);
  // Blocks until the address is printed, so the port and token are known before a test connects.
  auto addr = s.child->wait_line(R"(serving the interface at (http://127\.0\.0\.1:\d+/\?token=\S+))");
  if (!addr) {
    ADD_FAILURE() << "no address line; stderr: " << s.child->err_text();
    // Port stays 0 here, which is why callers assert that it is greater than 0 before going on.
    return s;
  }
  std::smatch m;
  std::regex_search(*addr, m, std::regex(R"(:(\d+)/\?token=(\S+))"));
  s.port = std::stoi(m[1].str());
  s.token = m[2].str();
  return s;
}

inline Json call(const Served& s, const std::string& cmd, Json args = Json::object()) {
  httplib::Client c("127.0.0.1", s.port);
  c.set_read_timeout(30, 0);  // a loaded machine may take a while over a large call
  httplib::Headers h = {{"X-Tambrel-Token", s.token}};
  auto r = c.Post("/ipc", h, tb::json::dump(Json{{"cmd", cmd}, {"args", args}}), "application/json");
  // A plain string equals neither an ok nor an err object, so a comparison in the test fails and
  // shows the reason.
  if (!r) return Json("no response");
  EXPECT_EQ(r->status, 200) << r->body;
  return Json::parse(r->body);
}

// A TCP connection to the server from a chosen loopback address (127.0.0.1 unless told otherwise).
inline int connect_from(int port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  // The source port is left at 0, so the kernel picks a free one and only the address is fixed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, so the loop drops what went out and goes on;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // run.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline Json ok(Json v) {
  return Json{{"ok", true}, {"value", std::move(v)}};
}
inline Json err(std::string t) {
  return Json{{"ok", false}, {"error", std::move(t)}};
}

// Reads an event stream on its own thread; frames are kept as they arrive.
struct SseReader {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::atomic<bool> stop{false};
  std::thread th;
  int status = 0;
  httplib::Client c;

  SseReader(int port, const std::string& token, httplib::Headers extra = {}) : c("127.0.0.1", port) {
    c.set_read_timeout(30, 0);
    // Token and headers are captured by copy because the thread outlives the constructor's
    // arguments.
    th = std::thread([this, token, extra] {
      auto r = c.Get(
          "/events?token=" + token, extra,
          [&](const httplib::Response& res) {
            status = res.status;
            return true;
          },
          [&](const char* d, size_t n) {
            std::lock_guard lk(mu);
            text.append(d, n);
            cv.notify_all();
            return !stop.load();
          });
      std::lock_guard lk(mu);
      // Marks the end of the stream in the text itself, so wait_for can also wait for the close.
      text += "\n<closed>";
      cv.notify_all();
    });
  }
  bool wait_for(const std::string& needle, std::chrono::seconds t = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    // Searches the whole text kept so far, so a frame that came before the call counts and one
    // split over two chunks is still found.
    return cv.wait_for(lk, t, [&] { return text.find(needle) != std::string::npos; });
  }
  ~SseReader() {
    // Set before the client is stopped, so a chunk arriving meanwhile also ends the read; the join
    // then keeps the members alive until the thread is done with them.
    stop = true;
    c.stop();  // ends a read that is waiting for the next frame
    th.join();
  }
};

}  // namespace tb::shell::testing
