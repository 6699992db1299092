// Child processes: spawned without a shell (argv as given), never outliving the program (the kernel
// kills the child when the spawning thread ends, so spawn from a thread that lives as long as the
// process), and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::process {

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its owner drops it is killed and reaped.
  ~Child();

  // Starts argv[0] (looked up on PATH when it holds no '/'), with the signal mask and the dispositions
  // of SIGTERM, SIGINT, SIGPIPE and SIGCHLD reset, and every descriptor above 2 closed. Fails with
  // "spawning <argv0>: <os error>".
  static Result<Child> spawn(const std::vector<std::string>& argv);

  pid_t pid() const noexcept { return pid_; }
  bool valid() const noexcept { return pid_ > 0; }

  // Non-blocking: true once the child has ended (it is reaped then).
  bool try_reap() noexcept;

  // SIGTERM, then waits up to `grace` for the child to end, then SIGKILL and a blocking wait. The child
  // is reaped in every case it can be; fails only when waiting for it fails. A child that has already
  // ended counts as terminated.
  Status terminate(std::chrono::milliseconds grace);

  // The wait status of the ended child (as from waitpid), once reaped.
  std::optional<int> exit_status() const noexcept { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tb::process
