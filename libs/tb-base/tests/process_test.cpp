// Child processes: spawn without a shell, stop with a bounded wait, always reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tb/base/process.hpp"

using namespace std::chrono_literals;
using tb::process::Child;

namespace {

bool gone(pid_t pid) {
  errno = 0;
  return kill(pid, 0) == -1 && errno == ESRCH;
}

// Ended (a zombie not yet reaped counts), read from /proc without reaping it.
bool gone_or_zombie(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  int p = 0;
  char state = 0;
  char comm[256];
  bool z = fscanf(f, "%d %255s %c", &p, comm, &state) == 3 && state == 'Z';
  fclose(f);
  return z;
}

TEST(ChildProcess, AMissingProgramFailsToSpawnWithTheSystemText) {
  auto c = Child::spawn({"/nonexistent/tb-no-such-program"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "spawning /nonexistent/tb-no-such-program: No such file or directory");
}

TEST(ChildProcess, StopTable) {
  struct Case {
    const char* script;  // touches $1 once it is ready to be stopped
    std::chrono::milliseconds grace;
    int end_signal;  // 0: exited by itself
    std::chrono::milliseconds at_least, below;
  };
  // The upper bounds sit far under each grace period: a child that honours SIGTERM is not waited on for
  // the whole period, yet a loaded machine has room.
  const Case cases[] = {
      // Ends on SIGTERM at once.
      {"touch \"$1\"; exec sleep 30", 20000ms, SIGTERM, 0ms, 10000ms},
      // Ignores SIGTERM: killed once the grace period is over.
      {"trap '' TERM; touch \"$1\"; exec sleep 30", 400ms, SIGKILL, 390ms, 10000ms},
      // Already ended: nothing to stop.
      {"touch \"$1\"; exit 3", 20000ms, 0, 0ms, 10000ms},
  };
  char dir[] = "/tmp/tb-stop-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.script);
    std::string mark = std::string(dir) + "/ready" + std::to_string(n++);
    auto c = Child::spawn({"/bin/sh", "-c", tc.script, "sh", mark});
    ASSERT_TRUE(c.ok()) << c.error().message();
    pid_t pid = c->pid();
    // The shell has installed its trap once the mark exists.
    for (int i = 0; i < 6000 && access(mark.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(access(mark.c_str(), F_OK), 0) << "the shell never started";
    if (!tc.end_signal) {
      for (int i = 0; i < 6000 && !gone_or_zombie(pid); ++i) std::this_thread::sleep_for(10ms);
    }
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
    unlink(mark.c_str());
  }
  rmdir(dir);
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
