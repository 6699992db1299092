#include "tb/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace tb::process {

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, {})) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (valid()) (void)terminate(std::chrono::milliseconds(0));
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, {});
  }
  return *this;
}

Child::~Child() {
  if (valid()) (void)terminate(std::chrono::milliseconds(0));
}

Result<Child> Child::spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error("spawning: no program given");
  // Everything the child needs is built before fork: after it only async-signal-safe calls are made.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t parent = getpid();
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Error("spawning " + argv[0] + ": " + std::strerror(errno));

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return Error("spawning " + argv[0] + ": " + std::strerror(e));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) signal(s, SIG_DFL);
    // Keep the error pipe (close-on-exec) past the descriptor sweep.
    int keep = err_pipe[1];
    if (keep > 3) {
      syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
      syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);
    } else {
      syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);
    }
    if (std::strchr(cargv[0], '/'))
      execv(cargv[0], cargv.data());
    else
      execvp(cargv[0], cargv.data());
    int e = errno;
    ssize_t n = write(keep, &e, sizeof e);
    (void)n;
    _exit(127);
  }
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (n == sizeof child_errno) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error("spawning " + argv[0] + ": " + std::strerror(child_errno));
  }
  Child c;
  c.pid_ = pid;
  return c;
}

bool Child::try_reap() noexcept {
  if (!valid()) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere
    pid_ = -1;
    return true;
  }
  return false;
}

Status Child::terminate(std::chrono::milliseconds grace) {
  if (!valid()) return {};
  if (try_reap()) return {};
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_reap()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (try_reap()) return {};
  kill(pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    pid_ = -1;
    return Error(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  }
  status_ = st;
  pid_ = -1;
  return {};
}

}  // namespace tb::process
