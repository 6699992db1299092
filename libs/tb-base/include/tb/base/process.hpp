// Child processes: spawned without a shell (argv as given), never outliving the program, and always
// reaped.
//
// The kernel kills a child when the thread that forked it ends (PR_SET_PDEATHSIG), so every fork happens
// on one spawner thread that lives as long as the process: a child started from a short-lived worker
// stays up until its owner stops it or the program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::process {

struct SpawnOptions {
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; none: the program's own.
  std::optional<std::vector<std::string>> env;
  // Standard output and standard error go into one pipe that a reader thread drains all the time, so a
  // chatty child never blocks on a full pipe; only the last `output_limit` bytes are kept.
  bool capture_output = false;
  std::size_t output_limit = 16 * 1024;
  // How long a child still running when its owner drops it gets after SIGTERM before SIGKILL.
  std::chrono::milliseconds drop_grace{0};
};

// What a capturing child has written so far.
struct Output {
  std::string bytes;       // the last `output_limit` bytes, in order
  bool truncated = false;  // earlier bytes were dropped to stay within the limit
  bool complete = false;   // the pipe reached its end: every writer has closed it
};

// The program's environment without the variables whose names begin with `prefix`.
std::vector<std::string> environment_without(std::string_view prefix);

class Child {
 public:
  Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its owner drops it is terminated (SIGTERM, the drop grace, SIGKILL) and
  // reaped; the output reader is stopped.
  ~Child();

  // Starts argv[0] (looked up on PATH when it holds no '/'), with the signal mask and the dispositions
  // of SIGTERM, SIGINT, SIGPIPE, SIGCHLD and SIGHUP reset, and every descriptor above 2 closed. Standard
  // input is inherited. Fails with "spawning <argv0>" over the system's error.
  static Result<Child> spawn(const std::vector<std::string>& argv);
  static Result<Child> spawn(const SpawnOptions& opts);

  pid_t pid() const noexcept { return pid_; }
  bool valid() const noexcept { return pid_ > 0; }

  // Non-blocking: true once the child has ended (it is reaped then).
  bool try_reap() noexcept;

  // Blocks until the child has ended, and reaps it. Fails only when waiting fails.
  Status wait();

  // SIGTERM, then waits up to `grace` for the child to end, then SIGKILL and a blocking wait. The child
  // is reaped in every case it can be; fails only when waiting for it fails. A child that has already
  // ended counts as terminated.
  Status terminate(std::chrono::milliseconds grace);

  // The wait status of the ended child (as from waitpid), once reaped.
  std::optional<int> exit_status() const noexcept { return status_; }

  // Whether the child's output is captured (and not yet finished with finish_output).
  bool capturing() const noexcept;
  // A copy of what has been captured so far; empty when nothing is captured.
  Output output() const;
  // Waits up to `limit` for the output's end, stops the reader and answers what was captured. Later
  // calls answer an empty Output. Call it once the child has ended, or the reader stops mid-stream.
  Output finish_output(std::chrono::milliseconds limit);

 private:
  struct Capture;
  void release() noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::milliseconds drop_grace_{0};
  std::unique_ptr<Capture> capture_;
};

// "exit code: 3" for a normal exit, "signal: 9 (SIGKILL)" for a child ended by a signal (waitpid form).
std::string describe_wait_status(int status);

}  // namespace tb::process
