// Child processes: spawn without a shell, stop with a bounded wait, always reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tb/base/process.hpp"

using namespace std::chrono_literals;
using tb::process::Child;

namespace {

bool gone(pid_t pid) {
  errno = 0;
  return kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(ChildProcess, AMissingProgramFailsToSpawnWithTheSystemText) {
  auto c = Child::spawn({"/nonexistent/tb-no-such-program"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "spawning /nonexistent/tb-no-such-program: No such file or directory");
}

TEST(ChildProcess, StopTable) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int end_signal;  // 0: exited by itself
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      // Ends on SIGTERM at once.
      {"exec sleep 30", 2000ms, SIGTERM, 0ms, 1500ms},
      // Ignores SIGTERM: killed once the grace period is over.
      {"trap '' TERM; exec sleep 30", 400ms, SIGKILL, 390ms, 2000ms},
      // Already ended: nothing to stop.
      {"exit 3", 2000ms, 0, 0ms, 1500ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto c = Child::spawn({"/bin/sh", "-c", tc.script});
    ASSERT_TRUE(c.ok()) << c.error().message();
    pid_t pid = c->pid();
    std::this_thread::sleep_for(100ms);  // let the shell install its trap
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->terminate(tc.grace).ok());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, tc.at_least);
    EXPECT_LT(took, tc.below);
    EXPECT_FALSE(c->valid());
    EXPECT_TRUE(gone(pid)) << "not reaped";
    ASSERT_TRUE(c->exit_status().has_value());
    int st = *c->exit_status();
    if (tc.end_signal) {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), tc.end_signal);
    } else {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 3);
    }
  }
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = Child::spawn({"sleep", "30"});  // found on PATH
    ASSERT_TRUE(c.ok());
    pid = c->pid();
    EXPECT_FALSE(gone(pid));
  }
  EXPECT_TRUE(gone(pid));
}

}  // namespace
