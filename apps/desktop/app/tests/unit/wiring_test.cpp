// The hooks between subsystems and the one thread starter.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tb/app/thread.hpp"
#include "tb/app/wiring.hpp"

using namespace tb::app;

namespace {

TEST(Hook, EmptyDoesNothingFilledCallsTheLatestBody) {
  Hook<void(std::string, int)> h;
  EXPECT_FALSE(h);
  h("dropped", 1);  // no body: nothing happens

  std::vector<std::string> calls;
  h.set([&](std::string s, int n) { calls.push_back("a " + s + std::to_string(n)); });
  EXPECT_TRUE(h);
  h("x", 1);
  h.set([&](std::string s, int n) { calls.push_back("b " + s + std::to_string(n)); });
  h("y", 2);
  h.set(nullptr);
  EXPECT_FALSE(h);
  h("z", 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a x1", "b y2"}));
}

TEST(Hook, ABodyMayRefillItsOwnHook) {
  Hook<void()> h;
  int runs = 0;
  h.set([&] {
    ++runs;
    h.set(nullptr);  // the running body stays alive until it returns
  });
  h();
  h();
  EXPECT_EQ(runs, 1);
}

TEST(StartThread, RunsTheBodyWithItsStackAndName) {
  auto seen = std::make_shared<std::promise<std::pair<size_t, std::string>>>();
  auto got = seen->get_future();
  ASSERT_TRUE(start_thread({.what = "probe", .stack_bytes = 4u << 20, .os_name = "tb-probe"}, [seen] {
                pthread_attr_t attr;
                size_t stack = 0;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                seen->set_value({stack, name});
              }).ok());
  auto [stack, name] = got.get();
  // glibc may hand the thread a cached stack of an earlier, larger thread: at least what was asked.
  EXPECT_GE(stack, 4u << 20);
  EXPECT_EQ(name, "tb-probe");
}

TEST(StartThread, ARefusedThreadAnswersTheSystemTextAndNeverRuns) {
  bool ran = false;
  auto r = start_thread({.what = "tiny", .stack_bytes = 1}, [&] { ran = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "failed to spawn thread `tiny`: Invalid argument");
  EXPECT_FALSE(ran);
}

}  // namespace
