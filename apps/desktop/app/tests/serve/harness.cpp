/*
 * Starts the programs under test as child processes and gives the tests HTTP calls and waits to
 * drive them. Each child gets pipes for its output; the port it prints there is the one the later
 * requests go to. For the main program, two reader threads and one event-stream thread fill
 * buffers under one mutex and signal one condition variable, on which the waiting methods sleep.
 * Teardown kills the child first, because its death closes the pipes and so lets the reader
 * threads be joined.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {
// A connection the program refuses or closes must fail the test with its text, not end the test program
// with SIGPIPE (exit 141) and nothing said: a write to it then returns EPIPE instead.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  // An ignored signal stays ignored through fork and exec, so the child programs start with
  // SIGPIPE ignored as well.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

namespace tbtest {

namespace fs = std::filesystem;

namespace {

// In a forked child: the kernel kills it when the test process ends, however that ends (a crash or a
// timeout skips the destructors that stop it). The test forks on its main thread, which lives as long as
// the process.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the test ended before the prctl
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LastfmStandin::LastfmStandin() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Taken before the fork: once the parent has died, getppid() in the child gives another pid, and
  // the comparison shows it.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    dup2(fds[1], 1);
    close(fds[0]);
    execl(TB_LASTFM_STANDIN_BIN, TB_LASTFM_STANDIN_BIN, "--api-key", "KEY", "--secret", "SECRET", "--user",
          "listener", "--password", "pa ss\xc3\xa9", "--session-key", "SESSION-1", nullptr);
    _exit(127);
  }
  // The parent's copy of the write end must go, or fgets would block forever, not see end of file,
  // when the child dies without printing its port.
  close(fds[1]);
  FILE* f = fdopen(fds[0], "r");
  char line[64] = {};
  if (!fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
    throw std::runtime_error("stand-in did not start");
  out_ = f;
}

// May be called more than once: a test can stop the service early, and the destructor then finds
// pid_ at -1 and does nothing.
void LastfmStandin::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fclose(out_);
  }
}

void LastfmStandin::mode(const std::string& m) {
  httplib::Client c("127.0.0.1", port_);
  // A failed ASSERT_ returns from this function alone; the calling test is marked failed but runs
  // on.
  ASSERT_TRUE(c.Post("/__test/mode", m, "text/plain"));
}

std::vector<std::string> LastfmStandin::bodies() {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/__test/bodies");
  // No answer, as after stop(), gives the same empty list as a service that received nothing.
  if (!r) return {};
  return tb::Json::parse(r->body).get<std::vector<std::string>>();
}

std::vector<int> LastfmStandin::held_ports() {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/__test/held");
  if (!r) return {};
  return tb::Json::parse(r->body).get<std::vector<int>>();
}

bool tcp_established(int local_port, int remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ...": addresses are HEXIP:HEXPORT, the state is hex.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    // The port is the hex number after the colon: "0100007F:1F90" gives 0x1F90, which is 8080.
    auto port_of = [](const std::string& a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
    // State 01 is an established connection. A loopback connection has a row for each end with the
    // ports swapped, so this order picks the end that owns local_port.
    if (port_of(local) == local_port && port_of(remote) == remote_port) return state == "01";
  }
  return false;
}

uint64_t peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number follows the six characters of the label; stoull skips the blanks before it and
  // stops at the unit, so "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // the line counts kB
  return 0;
}

Tambrel::Tambrel(Options opts) {
  if (opts.data_home.empty()) {
    char tmpl[] = "/tmp/tb-serve-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    data_home_ = tmpl;
  } else {
    data_home_ = opts.data_home;
    own_data_ = false;
  }
  if (!opts.config_toml.empty()) {
    fs::create_directories(data_home_ + "/Tambrel");
    std::ofstream(data_home_ + "/Tambrel/config.toml") << opts.config_toml;
  }
  token_ = "test-token-" + std::to_string(getpid()) + "-" + std::to_string(rand());
  // emplace keeps an entry the caller has already set. A test that passes its own XDG_DATA_HOME
  // therefore runs the program on that folder, while data_home_ still names the folder made here,
  // which serves as the working directory.
  opts.env.emplace("XDG_DATA_HOME", data_home_);
  opts.env.emplace("TAMBREL_SERVE_TOKEN", token_);
  opts.env.emplace("NO_COLOR", "1");
  opts.env.emplace("TAMBREL_TEST_HOOKS", "1");  // the scripted dialogs and opener of serve mode

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::string bin = TB_TAMBREL_BIN;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    die_with_parent(parent);
    // Set in the child, after the fork, so the test process keeps its own environment and two
    // instances can differ.
    for (auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (chdir(data_home_.c_str()) != 0) _exit(126);
    execl(bin.c_str(), bin.c_str(), "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With these ends open here, the readers would never see end of file and joining them would
  // hang.
  close(out[1]);
  close(err[1]);
  // The descriptor is captured by value, since the array is gone once the constructor returns.
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, &err_); });
  // Without the wait port_ stays 0, so the HTTP methods have no address to reach; watching the
  // output and the exit still works.
  if (!opts.wait_ready) return;

  std::unique_lock lk(mu_);
  static const std::regex addr(R"(http://127\.0\.0\.1:(\d+)/\?token=)");
  std::smatch m;
  bool ok = cv_.wait_for(lk, std::chrono::seconds(15),
                         [&] { return std::regex_search(out_, m, addr) || out_closed_; });
  // The wait also succeeds when stdout closes, so the search is repeated to tell an address from
  // an early exit.
  if (!ok || !std::regex_search(out_, m, addr)) {
    const std::string why = "tambrel did not print its address; stdout: " + out_ + " stderr: " + err_;
    // The readers take mu_ to append and to report the end of their pipe; joining them with it
    // held would deadlock.
    lk.unlock();
    // A constructor that throws runs no destructor: the program and the readers end here instead.
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    out_thread_.join();
    err_thread_.join();
    std::error_code ec;
    fs::remove_all(data_home_, ec);
    throw std::runtime_error(why);
  }
  // The match points into out_, so it is read while lk is still held: an append by the reader
  // could move the text.
  port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
}

void Tambrel::reader(int fd, std::string* buf) {
  char tmp[4096];
  for (;;) {
    // Read without the lock, so a quiet program does not block the waiting methods.
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    buf->append(tmp, size_t(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lk(mu_);
  // Just stdout's end is recorded, because the constructor waits for the address there.
  if (buf == &out_) out_closed_ = true;
  cv_.notify_all();
}

Tambrel::~Tambrel() {
  // A reaped pid may already belong to another process, so it is neither signalled nor waited for
  // again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  // Ends a read blocked on the event stream; the thread must be joined before the buffers and
  // mutex it uses are destroyed.
  if (sse_client_) static_cast<httplib::Client*>(sse_client_.get())->stop();
  if (sse_thread_.joinable()) sse_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  std::error_code ec;
  if (own_data_) fs::remove_all(data_home_, ec);
}

tb::Json Tambrel::ipc(const std::string& cmd, const tb::Json& args) {
  httplib::Client cli("127.0.0.1", port_);
  // Generous: a command over a hundred thousand tracks on a busy machine takes well over half a minute.
  cli.set_read_timeout(120, 0);
  tb::Json body = {{"cmd", cmd}, {"args", args}};
  auto res = cli.Post("/ipc", {{"X-Tambrel-Token", token_}}, body.dump(), "application/json");
  if (!res) throw std::runtime_error("POST /ipc failed: " + httplib::to_string(res.error()));
  // A command that fails inside a 200 answer does not throw; the caller finds "ok" false in the
  // envelope.
  if (res->status != 200) throw std::runtime_error("POST /ipc status " + std::to_string(res->status));
  return tb::Json::parse(res->body);
}

int Tambrel::post_status(const std::string& path, const std::string& token, const std::string& body) {
  httplib::Client cli("127.0.0.1", port_);
  httplib::Headers h;
  // An empty token sends no header at all, which lets a test tell a missing token from a wrong
  // one.
  if (!token.empty()) h.emplace("X-Tambrel-Token", token);
  auto res = cli.Post(path, h, body, "application/json");
  return res ? res->status : -1;
}

int Tambrel::get_status(const std::string& path_and_query) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(2, 0);
  // Status only: stop reading after the headers so that an event stream does not hold the call.
  int status = -1;
  auto res = cli.Get(
      path_and_query,
      [&](const httplib::Response& r) {
        status = r.status;
        return false;
      },
      [](const char*, size_t) { return false; });
  // Cancelling in the header callback makes the request itself count as failed, so the status
  // normally comes from the captured variable; -1 means that no headers arrived.
  if (res) return res->status;
  return status;
}

void Tambrel::listen_events() {
  auto cli = std::make_shared<httplib::Client>("127.0.0.1", port_);
  cli->set_read_timeout(600, 0);
  sse_client_ = cli;
  std::string path = "/events?token=" + token_;
  // Lets the caller go on once the stream has answered, so that events raised by its next command
  // are not missed.
  std::promise<void> connected;
  auto fut = connected.get_future();
  sse_thread_ = std::thread([this, cli, path, p = std::move(connected)]() mutable {
    std::string pending;
    bool told = false;
    cli->Get(
        path,
        [&](const httplib::Response&) {
          p.set_value();
          told = true;
          return true;
        },
        [&](const char* data, size_t len) {
          // A chunk can end anywhere in a frame. After "event: a\ndata: 1\n\nevent: b" one event
          // is stored and "event: b" stays in pending for the next chunk.
          pending.append(data, len);
          size_t end;
          while ((end = pending.find("\n\n")) != std::string::npos) {
            std::string frame = pending.substr(0, end);
            pending.erase(0, end + 2);
            SseEvent ev;
            std::istringstream ls(frame);
            std::string line;
            while (std::getline(ls, line)) {
              if (line.rfind("event: ", 0) == 0)
                ev.name = line.substr(7);
              else if (line.rfind("data: ", 0) == 0)
                ev.data += line.substr(6);
            }
            if (ev.name.empty()) continue;  // a comment or keep-alive
            ev.at = std::chrono::steady_clock::now();
            std::lock_guard lk(mu_);
            events_.push_back(std::move(ev));
            cv_.notify_all();
          }
          return true;
        });
    // Releases the caller when the request failed before any headers; a promise set twice would
    // throw, hence the flag.
    if (!told) p.set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

// Events are kept for the object's life, so one that came before the call is found at once, and a
// repeated call gives the same first match. Later ones need wait_nth_event.
std::optional<SseEvent> Tambrel::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<SseEvent> found;
  cv_.wait_for(lk, timeout, [&] {
    for (auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<SseEvent> Tambrel::wait_nth_event(const std::string& name, size_t n,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<SseEvent> found;
  cv_.wait_for(lk, timeout, [&] {
    size_t seen = 0;
    for (auto& e : events_)
      if (e.name == name && ++seen == n) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<int> Tambrel::wait_exit(std::chrono::milliseconds timeout) {
  // The status can be collected once; a later call gives nullopt at once.
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Joining the readers before returning means that stdout_text() and stderr_text() then hold
      // the complete output.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<int> Tambrel::signal_and_wait(int sig, std::chrono::milliseconds timeout) {
  kill(pid_, sig);
  return wait_exit(timeout);
}

std::string Tambrel::stderr_text() {
  // Returns a copy made under the lock, since the reader may still be appending.
  std::lock_guard lk(mu_);
  return err_;
}
std::string Tambrel::stdout_text() {
  std::lock_guard lk(mu_);
  return out_;
}

}  // namespace tbtest
