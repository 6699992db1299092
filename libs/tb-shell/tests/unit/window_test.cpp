// The window front end under the test display: window geometry and hints, the page drawn from the custom
// scheme, the bridge both ways, the navigation policy, and web storage that survives a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "child.hpp"
#include "tb/base/json.hpp"

using tb::Json;
using tb::shell::testing::Child;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return -1;
  return std::stoi(m[1].str());
}

struct Page {
  std::unique_ptr<Child> child;
  Json report;
};

Page open_window(const fs::path& data_home) {
  Page p;
  p.child = std::make_unique<Child>(std::vector<std::string>{TB_SHELL_TESTAPP},
                                    std::vector<std::string>{"XDG_DATA_HOME=" + data_home.string(), "NO_COLOR=1"});
  auto line = p.child->wait_line("^page_report (.*)$", std::chrono::seconds(30));
  if (!line) {
    ADD_FAILURE() << "the page never reported; stderr:\n" << p.child->err_text();
    return p;
  }
  p.report = Json::parse(*line);
  return p;
}

TEST(Window, OpensCentredWithItsHintsAndDrawsThePageFromTheAppOrigin) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: run under scripts/test-env";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-test";
  fs::remove_all(home);

  Page first = open_window(home);
  ASSERT_TRUE(first.child);
  ASSERT_FALSE(first.report.is_null());
  EXPECT_EQ(first.report["origin"], "tambrel://localhost");
  const Json& res = first.report["results"];
  EXPECT_EQ(res["echo"], (Json{{"ok", true}, {"value", {{"x", 1}}}}));
  EXPECT_EQ(res["acl"]["error"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(res["missing"]["error"], "Command no_such_cmd not found");
  EXPECT_TRUE(res["listen"]["value"].is_number_unsigned()) << res;
  EXPECT_TRUE(first.report["stored"].is_null()) << "fresh storage expected";

  // An event pushed from a command thread reaches the page's dispatcher.
  auto saw = first.child->wait_line("^page_saw_event (.*)$");
  ASSERT_TRUE(saw);
  Json ev = Json::parse(*saw);
  EXPECT_EQ(ev["name"], "test://ping");
  EXPECT_EQ(ev["payload"]["n"], 1);
  EXPECT_EQ(ev["payload"]["s"], "a\u2028b");

  // The page tried to leave for a file: URL and is still ours.
  auto still = first.child->wait_line("^page_still_here (.*)$");
  ASSERT_TRUE(still) << "the page was replaced by a navigation out of the app origin";
  EXPECT_EQ(Json::parse(*still)["href"], "tambrel://localhost/index.html");

  std::string root = run("xwininfo -root");
  std::string win = run("xwininfo -name Tambrel");
  EXPECT_EQ(field(win, "Width"), 1440) << win;
  EXPECT_EQ(field(win, "Height"), 900) << win;
  int x = field(win, "Absolute upper-left X"), y = field(win, "Absolute upper-left Y");
  EXPECT_EQ(x, (field(root, "Width") - 1440) / 2) << win;
  EXPECT_EQ(y, (field(root, "Height") - 900) / 2) << win;
  std::string hints = run("xprop -name Tambrel WM_NORMAL_HINTS _NET_WM_ICON");
  EXPECT_NE(hints.find("minimum size: 1080 by 700"), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints.substr(0, 300);

  // The page has drawn: its gradient gives the window area many colours (a blank one has one).
  fs::path shot = fs::path(TB_BINARY_DIR) / "shell-window.png";
  fs::remove(shot);
  run("import -window root " + shot.string());
  ASSERT_TRUE(fs::exists(shot));
  std::string colours = run("convert " + shot.string() + " -crop 1440x900+" + std::to_string(x) + "+" +
                            std::to_string(y) + " -format %k info:");
  EXPECT_GT(std::atoi(colours.c_str()), 100) << "window area looks blank: " << colours;

  first.child->signal(SIGTERM);
  EXPECT_EQ(first.child->wait_exit(), 0);
  EXPECT_TRUE(fs::is_directory(home / "Tambrel" / "webview"));

  // Same origin, same storage: the value the page kept is there after a restart.
  Page second = open_window(home);
  ASSERT_FALSE(second.report.is_null());
  EXPECT_EQ(second.report["stored"], first.report["now"]);
  second.child->signal(SIGTERM);
  EXPECT_EQ(second.child->wait_exit(), 0);
}

}  // namespace
