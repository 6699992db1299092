// Serve-mode benchmark of the real `tambrel` binary:
//  - process start to the first answered command (target <= 300 ms), median of several starts;
//  - 10,000 sequential get_app_version calls over one keep-alive connection: median and p99 per call
//    (target median <= 0.5 ms).
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the server as a child process with a data folder of its own and talks to it over loopback
// HTTP. It is started in two phases: five short-lived servers, each polled until one command
// succeeds, then a single server that takes every timed call over one client. Each server that
// start() launches is handed to stop(), which ends it and deletes its folder. A missed target, a
// failed timed call or a server that does not answer makes the exit code 1.
uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // The bind left the port at zero, so the kernel picked a free one; reading the address back is
  // how it becomes known.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t p = ntohs(a.sin_port);
  close(s);
  return p;
}

struct Proc {
  pid_t pid = -1;
  std::string home;
  uint16_t port = 0;
};

Proc start(const std::string& token) {
  Proc p;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/tb-bench-serve.XXXXXX";
  p.home = mkdtemp(tmpl);
  p.port = free_port();
  std::string port = std::to_string(p.port);
  std::fflush(stdout);  // the child must not repeat what is still buffered
  p.pid = fork();
  if (p.pid == 0) {
    setenv("XDG_DATA_HOME", p.home.c_str(), 1);
    setenv("TAMBREL_SERVE_TOKEN", token.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    // The server's own output would otherwise mix with the report. The child leaves through _exit
    // so that it runs none of the parent's exit handlers; 126 marks a failed redirect and 127 a
    // failed exec.
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(TB_TAMBREL_BIN, TB_TAMBREL_BIN, "--serve", "--port", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return p;
}

void stop(Proc& p) {
  kill(p.pid, SIGTERM);
  int st;
  // Waiting for the process to end comes before the deletion, so the server no longer writes into
  // the folder while it is removed.
  waitpid(p.pid, &st, 0);
  std::error_code ec;
  std::filesystem::remove_all(p.home, ec);
}

const std::string kBody = R"({"cmd":"get_app_version","args":{}})";

bool call_once(httplib::Client& cli, const std::string& token) {
  auto res = cli.Post("/ipc", {{"X-Tambrel-Token", token}}, kBody, "application/json");
  // A request that got no response at all counts as false, just like a wrong status or version,
  // which lets the start-up loops use this call as their probe.
  return res && res->status == 200 && res->body.find("0.1.52") != std::string::npos;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the nearest rank of a sorted copy, so the caller's order stays as it was. For five values
// and q 0.5 the index is int(0.5 * 4 + 0.5) = 2, the third smallest. The list must not be empty,
// since size() - 1 would wrap around.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main() {
  const std::string token = "bench-token";
  int rc = 0;

  // Start to first answer.
  std::vector<double> starts;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    Proc p = start(token);
    bool ok = false;
    while (ms(Clock::now() - t0) < 10000) {
      // A new client for each attempt, with at most 200 ms to connect; the loop ends 10 s after
      // the start.
      httplib::Client cli("127.0.0.1", p.port);
      cli.set_connection_timeout(0, 200000);
      if (call_once(cli, token)) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read before stop(), so the shutdown is not part of the start time.
    double t = ms(Clock::now() - t0);
    stop(p);
    if (!ok) {
      std::printf("start to first answer: no answer within 10 s\n");
      return 1;
    }
    starts.push_back(t);
  }
  double start_median = percentile(starts, 0.5);
  std::printf("serve start to first answered command: median %.1f ms over %zu starts (target <= 300 ms)%s\n",
              start_median, starts.size(), start_median <= 300 ? "" : "  ** over target **");
  if (start_median > 300) rc = 1;

  // Sequential calls.
  Proc p = start(token);
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  auto t0 = Clock::now();
  while (!call_once(cli, token)) {
    if (ms(Clock::now() - t0) > 10000) {
      std::printf("no answer from serve mode\n");
      stop(p);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 200; ++i) call_once(cli, token);  // warm-up
  constexpr int kCalls = 10000;
  std::vector<double> per_call;
  per_call.reserve(kCalls);
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto a = Clock::now();
    // A failed call is counted but its time still enters the percentiles.
    if (!call_once(cli, token)) ++failed;
    per_call.push_back(ms(Clock::now() - a));
  }
  stop(p);
  double med = percentile(per_call, 0.5), p99 = percentile(per_call, 0.99);
  std::printf(
      "get_app_version over serve mode: %d calls, median %.3f ms, p99 %.3f ms (target median <= 0.5 ms)%s\n",
      kCalls, med, p99, med <= 0.5 ? "" : "  ** over target **");
  if (failed) std::printf("  %d calls failed\n", failed);
  if (med > 0.5 || failed) rc = 1;
  return rc;
}
