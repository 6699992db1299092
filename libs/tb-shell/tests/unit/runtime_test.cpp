// The pools under the shell: growth when every thread is busy, timers, block_on, and the in-process call
// path of an App (origin refusal, plug-in routing) without any front-end traffic.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "app_impl.hpp"
#include "pool.hpp"

namespace {

using namespace std::chrono_literals;

// Builds pools, timers and a whole app inside the test process and checks them through promises
// that the submitted tasks fulfil. The pool and timer cases hand over closures, then wait up to
// ten seconds on a future, so a stall shows up as a failed expectation. The app cases share a
// fixture that builds a fresh app per test and turns the callback-style invoke into a blocking
// call, which lets each case vary command, origin flag and window label.
TEST(Pool, StartsAThreadWheneverEveryThreadIsBusy) {
  // Eight tasks that each wait for all eight: only finishes when they run side by side.
  tb::shell::Pool pool("tb-test-pool", 1, 16);
  constexpr int kN = 8;
  std::latch all(kN);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kN; ++i) {
    pool.spawn([&] {
      all.arrive_and_wait();
      // Only the task that raises the counter to 8 fulfils the promise; a second set_value would
      // throw.
      if (++finished == kN) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Pool, QueuesBeyondTheCeilingAndStillRunsEverything) {
  tb::shell::Pool pool("tb-test-pool", 1, 2);
  std::atomic<int> running{0}, peak{0}, count{0};
  std::promise<void> done;
  for (int i = 0; i < 20; ++i) {
    pool.spawn([&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends with now stored or with a peak at least as
      // high. With p at 1 and now at 2 it stores 2; if another task got there first, p becomes 2
      // and the loop stops.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Keeps tasks overlapping, so that a third worker would show up in peak.
      std::this_thread::sleep_for(1ms);
      --running;
      if (++count == 20) done.set_value();
    });
  }
  // The count reaches 20 only after each task has updated peak, so the value checked next is
  // final.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(peak.load(), 2);
}

TEST(Pool, ATaskThatThrowsDoesNotTakeTheWorkerDown) {
  tb::shell::Pool pool("tb-test-pool", 1, 1);
  pool.spawn([] { throw std::runtime_error("x"); });
  std::promise<void> after;
  pool.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Timers, RunInOrderOfTheirDueTime) {
  tb::shell::Pool pool("tb-test-pool", 1, 1);  // one thread: completion order is run order
  tb::shell::Timers timers(pool);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  // Submitted out of due order, so running them in submission order would give 60, 20, 40 and
  // fail.
  for (int d : {60, 20, 40}) {
    timers.after(std::chrono::milliseconds(d), [&, d] {
      std::lock_guard lk(mu);
      order.push_back(d);
      if (order.size() == 3) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
}

struct InProcessApp : ::testing::Test {
  std::unique_ptr<tb::shell::App> app;
  void SetUp() override {
    tb::shell::Builder b;
    b.plugin(tb::shell::opener_plugin())
        .invoke_handler([](tb::shell::Invoke&& inv) {
          if (inv.command() != "echo") return false;
          inv.resolve(inv.args());
          return true;
        })
        .front_end(tb::shell::FrontEnd::Serve, {0, "t"});
    auto r = b.build({});
    ASSERT_TRUE(r.ok()) << r.error().full();
    app = std::move(r).value();
  }
  // The callback refers to the local promise, so this must block until the answer arrives; there
  // is no timeout, and a call that is never answered hangs the test.
  tb::Result<tb::Json> call(std::string cmd, tb::Json args, bool from_app, std::string label = "main") {
    std::promise<tb::Result<tb::Json>> p;
    auto f = p.get_future();
    app->impl().invoke(std::move(cmd), std::move(args), false, std::move(label), from_app,
                       [&p](tb::Result<tb::Json> r) { p.set_value(std::move(r)); });
    return f.get();
  }
};

TEST_F(InProcessApp, PagesOfAnotherOriginCannotCallAnything) {
  for (std::string cmd : {"echo", "plugin:opener|open_url", "plugin:event|listen"}) {
    auto r = call(cmd, tb::Json::object(), false);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error().message(),
              "Command " + cmd + " not allowed: the calling page is not of the app origin");
  }
  // The same command succeeds once from_app is true, which ties the refusals above to the origin.
  auto ok = call("echo", tb::Json{{"a", 1}}, true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (tb::Json{{"a", 1}}));
}

TEST_F(InProcessApp, ShellCommandsOfOtherWindowsAreRefusedByTheAcl) {
  // from_app is true here, so the call gets past the origin check and the label decides.
  auto r = call("plugin:event|listen", tb::Json{{"event", "a://b"}}, true, "settings");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Command plugin:event|listen not allowed by ACL");
}

TEST_F(InProcessApp, BlockOnRunsOnTheRuntimeAndRethrows) {
  std::thread::id ran;
  app->block_on([&] { ran = std::this_thread::get_id(); });
  EXPECT_TRUE(ran != std::this_thread::get_id());
  EXPECT_THROW(app->block_on([] { throw std::runtime_error("x"); }), std::runtime_error);
  // Nested on the runtime: runs inline instead of waiting for another worker.
  int depth = 0;
  app->block_on([&] { app->block_on([&] { depth = 2; }); });
  EXPECT_EQ(depth, 2);
}

TEST_F(InProcessApp, ManagedStateIsFoundByTypeAndRegisteredOnce) {
  EXPECT_EQ(app->try_state<int>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<int>(4)));
  // The second value is turned down and the first stays, hence the 4 read below.
  EXPECT_FALSE(app->manage(std::make_shared<int>(5)));
  ASSERT_NE(app->try_state<int>(), nullptr);
  EXPECT_EQ(*app->try_state<int>(), 4);
  EXPECT_EQ(app->serve_token(), "t");
  // SetUp asks for port 0, so a positive value is the port really bound.
  EXPECT_GT(app->serve_port(), 0);
}

}  // namespace
