// The commands that take the application handle, called through the table as the shell calls them: the
// own-shares walk runs on the runtime and answers on the calling thread, and every daemon command
// answers the one not-running text before a daemon is stored.
#include <gtest/gtest.h>

#include <thread>

#include "../library_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"

using namespace tbtest;

namespace {

class ThroughTheShell : public ::testing::Test {
 protected:
  Library lib;
  std::unique_ptr<tb::shell::App> app;
  void SetUp() override {
    tb::shell::Builder b;
    b.front_end(tb::shell::FrontEnd::Serve, {0, "t"});
    auto r = b.build({});
    ASSERT_TRUE(r.ok()) << r.error().full();
    app = std::move(r).value();
    // The fixture's state, registered as the setup hook registers it.
    ASSERT_TRUE(app->manage(std::shared_ptr<tb::app::AppState>(&lib.state(), [](tb::app::AppState*) {})));
  }
  Answer call(std::string_view name, const tb::Json& args = tb::Json::object()) {
    const tb::app::Command* c = tb::app::find_command(name);
    if (!c) return {false, nullptr, "no such command"};
    tb::app::Call call{app.get(), c->name, args};
    auto r = tb::app::run_command(*c, call);
    if (!r) return {false, nullptr, r.error().message()};
    return {true, std::move(*r), {}};
  }
};

TEST_F(ThroughTheShell, OwnSharesAndThePrivacyReportAnswer) {
  const auto share = lib.dir() / "share";
  std::filesystem::create_directories(share / "Album");
  spit(share / "Album" / "a.flac", "abc");
  lib.state().config.lock()->soulseek.share_folders = {share};
  auto shares = call("my_shares");
  ASSERT_TRUE(shares.ok) << shares.error;
  EXPECT_EQ(shares.value.dump(),
            R"({"directories":[{"directories":[{"directories":[],"files":[{"filename":"a.flac","size":3}],)"
            R"("name":"Album"}],"files":[],"name":"share"}],"files":[]})");
  auto privacy = call("privacy_check");
  ASSERT_TRUE(privacy.ok) << privacy.error;
  EXPECT_EQ(privacy.value["share_count"], 1);
}

TEST_F(ThroughTheShell, DaemonCommandsWithoutADaemon) {
  struct Case {
    const char* name;
    tb::Json args;
  };
  const std::vector<Case> cases = {
      {"slsk_uploads", tb::Json::object()},      {"slsk_cancel_upload", {{"username", "u"}, {"id", "x"}}},
      {"slsk_browse", {{"username", "u"}}},      {"slsk_retry_all", tb::Json::object()},
      {"slsk_clear_failed", tb::Json::object()}, {"clear_finished_transfers", tb::Json::object()},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, tb::app::kSlskNotRunning) << c.name;
  }
  for (const char* name : {"slsk_cancel", "slsk_pause", "slsk_resume", "slsk_prioritize"}) {
    EXPECT_EQ(call(name, {{"id", 1}}).error, "transfer not found") << name;
    EXPECT_EQ(call(name, tb::Json::object()).error.rfind("invalid args `id` for command `", 0), 0u) << name;
  }
}

}  // namespace
