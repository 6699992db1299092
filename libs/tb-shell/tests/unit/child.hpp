// Runs the shell's test program as a child process with its output on pipes, for the serve and window
// tests. Lines are collected on reader threads; the child is killed if the test ends first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tb::shell::testing {

class Child {
 public:
  // `env` entries ("K=V") are added to this process's environment, replacing the same keys.
  Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (auto& o : env) replaced = replaced || key(o) == key(kv);
      if (!replaced) envs.push_back(kv);
    }
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_); });
  }
  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }

  // The first stdout line matching `re` (its first group when it has one), waiting up to `timeout`.
  // The bound is generous: it is only reached when something is wrong, and a loaded two-core machine
  // can take many seconds to start a web view.
  std::optional<std::string> wait_line(const std::string& re,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::regex rx(re);
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
      for (auto& l : out_) {
        std::smatch m;
        if (std::regex_search(l, m, rx)) {
          found = m.size() > 1 ? m[1].str() : m[0].str();
          return true;
        }
      }
      return closed_ >= 2;
    });
    if (!found) {
      for (auto& l : out_) {
        std::smatch m;
        if (std::regex_search(l, m, rx)) found = m.size() > 1 ? m[1].str() : m[0].str();
      }
    }
    return found;
  }

  // Exit status (WEXITSTATUS, or 128+signal), or none after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::vector<std::string> out_lines() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err_text() {
    if (err_reader_.joinable()) err_reader_.join();
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& l : err_) s += l + "\n";
    return s;
  }

 private:
  void read_lines(int fd, std::vector<std::string>& into) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        into.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lk(mu_);
    if (!buf.empty()) into.push_back(buf);
    ++closed_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  int closed_ = 0;
  std::thread out_reader_, err_reader_;
};

}  // namespace tb::shell::testing
