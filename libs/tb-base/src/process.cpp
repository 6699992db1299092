/*
 * Starts child processes, captures their output on request, and ends and reaps them.
 * Child::spawn() prepares the arguments and environment, has the single Spawner thread fork, and
 * learns through a close-on-exec pipe whether exec worked. With capture on, a reader thread drains
 * stdout and stderr into a bounded buffer, which output() copies and finish_output() takes away.
 * Once the child is reaped pid_ becomes -1; dropping a Child that still runs terminates it.
 */
#include "tb/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tb::process {

namespace {

std::string os_text(int e) {
  return std::string(std::strerror(e));
}

// Forks on one thread that never ends, so that PR_SET_PDEATHSIG (tied to the forking thread, not to the
// process) fires only when the program itself ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: its thread outlives static destruction
    return *s;
  }

  // Runs fork() on the spawner thread; `in_child` runs in the child and must not return. The pid, or
  // -errno when the fork (or the spawner thread) failed.
  pid_t fork_with(const std::function<void()>& in_child) {
    std::unique_lock lock(m_);
    // The thread starts on first use and under the lock, so callers that arrive together share
    // one. A failed start leaves started_ false, and the next call tries again.
    if (!started_) {
      try {
        std::thread([this] {
          // Named, so it does not carry the name of whichever thread spawned the first child.
          pthread_setname_np(pthread_self(), "tb-spawner");
          run();
        }).detach();
        started_ = true;
      } catch (const std::system_error& e) {
        // An error code of 0 would be returned as pid 0 and pass for success, so EAGAIN stands in.
        return -(e.code().value() ? e.code().value() : EAGAIN);
      }
    }
    // The job lives on the caller's stack. That works because the caller waits for done, and run()
    // does not touch the job after it lets go of the lock.
    Job job{&in_child};
    queue_.push_back(&job);
    // The spawner thread and waiting callers share one condition variable, so notify_one could
    // wake a thread whose condition is still false.
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const std::function<void()>* in_child;
    pid_t result = -1;
    bool done = false;
  };

  void run() {
    // Process-directed signals go to the other threads.
    sigset_t all;
    sigfillset(&all);
    // A forked child inherits this full mask, so in_child has to clear it before exec.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      pid_t pid = fork();
      if (pid == 0) {
        (*job->in_child)();
        _exit(127);
      }
      job->result = pid < 0 ? -errno : pid;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

// Leaves -1 behind, so a second close does nothing and cannot hit a number the system has given
// out again.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The reader of a capturing child's output pipe: keeps the newest bytes within the limit.
struct Child::Capture {
  int fd = -1;    // read end of the output pipe
  int wake = -1;  // eventfd that asks the reader to stop
  std::size_t limit = 0;
  // Guards buf, truncated and eof, which the reader shares with the owner's calls.
  std::mutex m;
  std::condition_variable cv;
  std::string buf;
  bool truncated = false;
  bool eof = false;
  std::thread reader;

  ~Capture() { stop(); }

  void start() {
    reader = std::thread([this] {
      pthread_setname_np(pthread_self(), "tb-child-output");
      run();
    });
  }

  void run() {
    char chunk[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop request is looked at before the data, so stop() need not wait for the pipe to run
      // dry; leaving here does not set eof.
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(m);
      if (n <= 0) {
        // End of file comes only when every write end is closed, including those the child's own
        // descendants inherited; a read error also ends up here.
        eof = true;
        cv.notify_all();
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      // The oldest bytes go first: with a limit of 10, 8 bytes held and 5 new ones, 3 are cut from
      // the front.
      if (buf.size() > limit) {
        buf.erase(0, buf.size() - limit);
        truncated = true;
      }
    }
  }

  void stop() noexcept {
    // The reader is joined before its descriptors are closed, as it may still be polling them. A
    // second call finds nothing to join and both descriptors at -1.
    if (reader.joinable()) {
      uint64_t one = 1;
      ssize_t w = ::write(wake, &one, sizeof one);
      (void)w;
      reader.join();
    }
    close_fd(fd);
    close_fd(wake);
  }
};

std::vector<std::string> environment_without(std::string_view prefix) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // Every name starts with an empty prefix, so without the first check an empty prefix would
    // drop the whole environment.
    if (!prefix.empty() && name.substr(0, prefix.size()) == prefix) continue;
    out.emplace_back(entry);
  }
  return out;
}

Child::Child() = default;

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, {})),
      drop_grace_(o.drop_grace_),
      capture_(std::move(o.capture_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended before its pid is overwritten, since afterwards nothing here
    // could reap it.
    release();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, {});
    drop_grace_ = o.drop_grace_;
    capture_ = std::move(o.capture_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  // Terminating comes first, while the reader still drains the pipe, so a child writing its last
  // output does not block on a full one.
  if (valid()) (void)terminate(drop_grace_);
  capture_.reset();
}

Result<Child> Child::spawn(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  return spawn(o);
}

Result<Child> Child::spawn(const SpawnOptions& opts) {
  const auto& argv = opts.argv;
  if (argv.empty() || argv[0].empty()) return Error("spawning: no program given");
  auto fail = [&](int e) { return Error(os_text(e)).context("spawning " + argv[0]); };
  // Everything the child needs is built before fork: after it only async-signal-safe calls are made.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (opts.env) {
    cenv.reserve(opts.env->size() + 1);
    for (const auto& a : *opts.env) cenv.push_back(const_cast<char*>(a.c_str()));
    cenv.push_back(nullptr);
  }
  char** envp = opts.env ? cenv.data() : environ;
  // A name without a slash goes to execvpe, which searches this program's own PATH, not one given
  // in opts.env.
  const bool path_lookup = std::strchr(cargv[0], '/') == nullptr;
  const pid_t parent = getpid();

  int err_pipe[2];
  // Both ends close on exec. A successful exec therefore shows up as end of file in the parent,
  // while a failed one sends its errno first.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  int out_pipe[2] = {-1, -1};
  std::unique_ptr<Capture> cap;
  if (opts.capture_output) {
    cap = std::make_unique<Capture>();
    cap->limit = opts.output_limit;
    cap->wake = eventfd(0, EFD_CLOEXEC);
    if (cap->wake < 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_fd(err_pipe[0]);
      close_fd(err_pipe[1]);
      return fail(e);
    }
  }

  const std::function<void()> in_child = [&] {
    // The order matters: if the program ended before the death signal was set, none would arrive,
    // but getppid() then differs and the child quits.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    // The mask blocked on the spawner thread would survive exec and keep SIGTERM from the new
    // program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so these go back to their defaults.
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) signal(s, SIG_DFL);
    int keep = err_pipe[1];
    // The pipe can sit on 0 to 2 if the program was started with those closed; moving it up keeps
    // the dup2 calls from overwriting it.
    if (keep <= 2) keep = fcntl(keep, F_DUPFD_CLOEXEC, 3);
    if (out_pipe[1] >= 0) {
      int w = out_pipe[1] <= 2 ? fcntl(out_pipe[1], F_DUPFD_CLOEXEC, 3) : out_pipe[1];
      dup2(w, 1);
      dup2(w, 2);
    }
    // Keep the error pipe (close-on-exec) past the descriptor sweep.
    if (keep > 3) syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
    // With keep at 7, the call above closes 3 to 6 and this one 8 and up; with keep at 3 there is
    // nothing below it to close.
    syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);
    if (path_lookup)
      execvpe(cargv[0], cargv.data(), envp);
    else
      execve(cargv[0], cargv.data(), envp);
    int e = errno;
    ssize_t n = write(keep, &e, sizeof e);
    (void)n;
    _exit(127);
  };
  pid_t pid = Spawner::instance().fork_with(in_child);
  // The parent has to drop its own write ends, or neither the read below nor the capture reader
  // would see end of file.
  close_fd(err_pipe[1]);
  close_fd(out_pipe[1]);
  if (pid < 0) {
    close_fd(err_pipe[0]);
    close_fd(out_pipe[0]);
    return fail(-pid);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(err_pipe[0]);
  // A whole int is the errno of a failed exec. That child is exiting, so it is reaped here and no
  // Child is handed out.
  if (n == sizeof child_errno) {
    close_fd(out_pipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno);
  }
  Child c;
  c.pid_ = pid;
  c.drop_grace_ = opts.drop_grace;
  if (cap) {
    cap->fd = out_pipe[0];
    try {
      cap->start();
    } catch (const std::system_error& e) {
      return fail(e.code().value() ? e.code().value() : EAGAIN);  // `c` terminates the child
    }
    c.capture_ = std::move(cap);
  }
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

Status Child::wait() {
  if (!valid()) return {};
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    pid_ = -1;
    if (e == ECHILD) return {};  // reaped elsewhere
    return Error(os_text(e) + " (os error " + std::to_string(e) + ")");
  }
  status_ = st;
  pid_ = -1;
  return {};
}

Status Child::terminate(std::chrono::milliseconds grace) {
  if (!valid()) return {};
  if (try_reap()) return {};
  kill(pid_, SIGTERM);
  // With a grace of zero the loop does not run, and SIGKILL follows unless the child has already
  // ended.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_reap()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (try_reap()) return {};
  kill(pid_, SIGKILL);
  return wait();
}

bool Child::capturing() const noexcept {
  return capture_ != nullptr;
}

Output Child::output() const {
  if (!capture_) return {};
  std::lock_guard lock(capture_->m);
  return Output{capture_->buf, capture_->truncated, capture_->eof};
}

Output Child::finish_output(std::chrono::milliseconds limit) {
  if (!capture_) return {};
  {
    std::unique_lock lock(capture_->m);
    capture_->cv.wait_for(lock, limit, [&] { return capture_->eof; });
  }
  // Joining the reader is what lets the buffer be moved out below without the lock. If the limit
  // passed first, the result holds what had arrived by then.
  capture_->stop();
  Output o{std::move(capture_->buf), capture_->truncated, capture_->eof};
  // The capture is used up: later calls to output() or finish_output() return an empty Output.
  capture_.reset();
  return o;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "wait status: " + std::to_string(status);
}

}  // namespace tb::process
