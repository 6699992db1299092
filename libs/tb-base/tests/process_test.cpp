// Child processes: spawn without a shell, stop with a bounded wait, always reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tb/base/process.hpp"

using namespace std::chrono_literals;
using tb::process::Child;
using tb::process::SpawnOptions;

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
  EXPECT_EQ(c.error().message(), "spawning /nonexistent/tb-no-such-program");
  EXPECT_EQ(c.error().full(), "spawning /nonexistent/tb-no-such-program: No such file or directory");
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

// Both streams land in one buffer, in the order written, and the end of the output is seen once the
// child has exited.
TEST(ChildProcess, CapturesBothStreamsInOrder) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2"};
  o.capture_output = true;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c.ok()) << c.error().full();
  ASSERT_TRUE(c->wait().ok());
  EXPECT_EQ(*c->exit_status(), 0);
  auto out = c->finish_output(10s);
  EXPECT_TRUE(out.complete);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(out.bytes, "out1\nerr1\nout2\n");
  EXPECT_FALSE(c->capturing());
  EXPECT_EQ(c->finish_output(0ms).bytes, "");
}

// A child that writes far more than a pipe holds is never blocked: the reader keeps draining and only the
// newest bytes stay.
TEST(ChildProcess, CapturedOutputIsBoundedToTheNewestBytes) {
  SpawnOptions o;
  // 20000 lines "line N" then a last marker; the pipe alone holds 64 KiB.
  o.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done; echo END"};
  o.capture_output = true;
  o.output_limit = 1024;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->wait().ok());  // would hang if the pipe were not drained
  EXPECT_EQ(*c->exit_status(), 0);
  auto out = c->finish_output(10s);
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.bytes.size(), 1024u);
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - 15), "line 19999\nEND\n");
}

TEST(ChildProcess, EnvironmentIsTheGivenOneOrTheProgramsOwn) {
  ::setenv("TB_PROC_TEST_A", "a", 1);
  ::setenv("TB_PROC_DROP_ME", "b", 1);
  auto env = tb::process::environment_without("TB_PROC_DROP");
  bool has_a = false;
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("TB_PROC_DROP", 0), 0u) << e;
    has_a = has_a || e == "TB_PROC_TEST_A=a";
  }
  EXPECT_TRUE(has_a);
  struct Case {
    std::optional<std::vector<std::string>> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "a|b\n"},
      {env, "a|\n"},
      {std::vector<std::string>{"TB_PROC_TEST_A=z"}, "z|\n"},
  };
  for (const auto& tc : cases) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "echo \"$TB_PROC_TEST_A|$TB_PROC_DROP_ME\""};
    o.env = tc.env;
    o.capture_output = true;
    auto c = Child::spawn(o);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->wait().ok());
    EXPECT_EQ(c->finish_output(10s).bytes, tc.want);
  }
  ::unsetenv("TB_PROC_TEST_A");
  ::unsetenv("TB_PROC_DROP_ME");
}

// The kernel's parent-death signal follows the thread that forked: a child started from a worker thread
// that then ends must keep running.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread t([&] {
    tid = static_cast<pid_t>(::gettid());
    auto c = Child::spawn({"sleep", "30"});
    ASSERT_TRUE(c.ok());
    child.emplace(std::move(c).value());
  });
  t.join();
  ASSERT_TRUE(child && child->valid());
  // The thread is fully gone (its death signals sent) once its task entry has disappeared.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
  while (std::filesystem::exists(task)) std::this_thread::yield();
  EXPECT_FALSE(child->try_reap()) << "the child died with the thread that spawned it";
  pid_t pid = child->pid();
  ASSERT_TRUE(child->terminate(5s).ok());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(WTERMSIG(*child->exit_status()), SIGTERM);
}

TEST(ChildProcess, WaitStatusTexts) {
  EXPECT_EQ(tb::process::describe_wait_status(3 << 8), "exit code: 3");
  EXPECT_EQ(tb::process::describe_wait_status(0), "exit code: 0");
  EXPECT_EQ(tb::process::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
