// The window front end under the test display: window geometry and hints, the page drawn from the custom
// scheme, the bridge both ways, the navigation policy, and web storage that survives a restart.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "child.hpp"
#include "fake_file_manager.hpp"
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

// A value that crossed WebKit's message channel keeps its fields but not always their order (the channel
// carries an object as a map), so such values are compared as JSON whose objects have no order.
nlohmann::json unordered(const Json& v) {
  return nlohmann::json::parse(v.dump());
}

int field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return -1;
  return std::stoi(m[1].str());
}

// A display of the test's own, so parallel tests never see each other's windows. Xvfb picks a free
// number and writes it once it listens; the display counts as started only once a client has opened it,
// and a start that fails that (seen on loaded machines) is retried a bounded number of times. It never
// resets: by default an X server resets when its last client leaves, and a client that connects during
// the reset is turned away ("cannot open a display"); the check's own client leaving started one, which a
// starved machine made long enough for the window's start to fall into.
struct Display {
  std::unique_ptr<Child> server;
  std::string name;
  Display() {
    for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
      server =
          std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                           "1920x1080x24", "-nolisten", "tcp", "-noreset"});
      auto n = server->wait_line(R"(^(\d+)$)");
      if (n && accepts_clients(":" + *n)) {
        name = ":" + *n;
      } else {
        server->signal(SIGTERM);
        server->wait_exit(std::chrono::seconds(5));
      }
    }
  }
  static bool accepts_clients(const std::string& display) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::system(("xdpyinfo -display " + display + " >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~Display() {
    server->signal(SIGTERM);  // lets Xvfb remove its lock file and socket
    server->wait_exit(std::chrono::seconds(5));
  }
  std::string env() const { return "DISPLAY=" + name; }
  std::string run(const std::string& cmd) const { return ::run("DISPLAY=" + name + " " + cmd); }
};

struct Page {
  std::unique_ptr<Child> child;
  Json report;
};

Page open_window(const Display& d, const fs::path& data_home) {
  Page p;
  p.child =
      std::make_unique<Child>(std::vector<std::string>{TB_SHELL_TESTAPP},
                              std::vector<std::string>{"XDG_DATA_HOME=" + data_home.string(), "NO_COLOR=1",
                                                       d.env(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
  auto line = p.child->wait_line("^page_report (.*)$", std::chrono::seconds(60));
  if (!line) {
    ADD_FAILURE() << "the page never reported; stderr:\n" << p.child->err_text();
    return p;
  }
  p.report = Json::parse(*line);
  return p;
}

TEST(Window, OpensCentredWithItsHintsAndDrawsThePageFromTheAppOrigin) {
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-test";
  fs::remove_all(home);

  Page first = open_window(d, home);
  ASSERT_TRUE(first.child);
  ASSERT_FALSE(first.report.is_null());
  EXPECT_EQ(first.report["origin"], "tambrel://localhost");
  const Json& res = first.report["results"];
  EXPECT_EQ(unordered(res["echo"]), (nlohmann::json{{"ok", true}, {"value", {{"x", 1}}}}));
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

  std::string root = d.run("xwininfo -root");
  std::string win = d.run("xwininfo -name Tambrel");
  EXPECT_EQ(field(win, "Width"), 1440) << win;
  EXPECT_EQ(field(win, "Height"), 900) << win;
  int x = field(win, "Absolute upper-left X"), y = field(win, "Absolute upper-left Y");
  EXPECT_EQ(x, (field(root, "Width") - 1440) / 2) << win;
  EXPECT_EQ(y, (field(root, "Height") - 900) / 2) << win;
  std::string hints = d.run("xprop -name Tambrel WM_NORMAL_HINTS _NET_WM_ICON");
  EXPECT_NE(hints.find("minimum size: 1080 by 700"), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints.substr(0, 300);

  // The page has drawn: its gradient gives the window area many colours (a blank one has one).
  fs::path shot = fs::path(TB_BINARY_DIR) / "shell-window.png";
  fs::remove(shot);
  d.run("import -window root " + shot.string());
  ASSERT_TRUE(fs::exists(shot));
  std::string colours = run("convert " + shot.string() + " -crop 1440x900+" + std::to_string(x) + "+" +
                            std::to_string(y) + " -format %k info:");
  EXPECT_GT(std::atoi(colours.c_str()), 100) << "window area looks blank: " << colours;

  first.child->signal(SIGTERM);
  EXPECT_EQ(first.child->wait_exit(), 0);
  EXPECT_TRUE(fs::is_directory(home / "Tambrel" / "webview"));

  // Same origin, same storage: the value the page kept is there after a restart.
  Page second = open_window(d, home);
  ASSERT_FALSE(second.report.is_null());
  EXPECT_EQ(second.report["stored"], first.report["now"]);
  second.child->signal(SIGTERM);
  EXPECT_EQ(second.child->wait_exit(), 0);
}

using tbtest::FakeFileManager;

TEST(Window, RevealAsksTheFileManagerForTheFileUri) {
  ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no session bus: run under scripts/test-env";
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-reveal";
  fs::remove_all(home);
  fs::create_directories(home / "music dir");
  fs::path file = home / "music dir" / "a #1.flac";
  {
    FILE* f = fopen(file.c_str(), "w");
    if (f) fclose(f);
  }

  // A bus of the test's own: no other test's file manager is on it, or answers in place of this one.
  tbtest::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::string on_bus = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();

  // Without a file manager the folder goes to the default handler. The child sees no desktop files at
  // all, so no handler exists and the call fails naming the folder (not the file) it tried.
  {
    fs::create_directories(home / "empty");
    Child c(
        {TB_SHELL_TESTAPP},
        {"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1", "TB_TEST_REVEAL=" + file.string(), d.env(), on_bus,
         "XDG_DATA_DIRS=" + (home / "empty").string(), "XDG_CONFIG_HOME=" + (home / "empty").string()});
    auto r = c.wait_line("^page_revealed (.*)$", std::chrono::seconds(60));
    ASSERT_TRUE(r) << c.err_text();
    Json ans = Json::parse(*r);
    ASSERT_EQ(ans["ok"], false) << ans;
    EXPECT_NE(ans["error"].get<std::string>().find("opening file://" + (home / "music%20dir").string()),
              std::string::npos)
        << ans;
    EXPECT_EQ(ans["error"].get<std::string>().find(".flac"), std::string::npos) << ans;
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
  }

  FakeFileManager fm(bus.address());
  ASSERT_TRUE(fm.owned()) << "could not own org.freedesktop.FileManager1 on the test bus";
  Child c({TB_SHELL_TESTAPP}, {"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1",
                               "TB_TEST_REVEAL=" + file.string(), d.env(), on_bus});
  auto r = c.wait_line("^page_revealed (.*)$", std::chrono::seconds(60));
  ASSERT_TRUE(r) << c.err_text();
  Json ans = Json::parse(*r);
  EXPECT_EQ(ans["ok"], true) << ans;
  EXPECT_TRUE(ans["value"].is_null()) << ans;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// WebKitGTK's WebDriver, pointed at a program already started with WEBKIT_INSPECTOR_SERVER set.
struct Driver {
  int port = free_port();
  std::unique_ptr<Child> proc;
  explicit Driver(int target_port)
      : proc(std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port),
                                     "--target=127.0.0.1:" + std::to_string(target_port)})) {}
  // Whether it answers its status, within a minute.
  bool up() {
    httplib::Client c("127.0.0.1", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = c.Get("/status"); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The answer to a POST, or null when none came within `wait`.
  Json post(const std::string& path, const Json& body, std::chrono::seconds wait) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(wait);
    auto r = c.Post(path, tb::json::dump(body), "application/json");
    if (!r) return nullptr;
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json(r->body) : Json{{"status", r->status}, {"body", j}};
  }
};

// The page of a window started with or without the switch, with the inspector server WebKit opens when
// WEBKIT_INSPECTOR_SERVER names an address; that server is there in both cases, automation only with it.
struct Inspected {
  int port = free_port();
  std::unique_ptr<Child> app;
  Inspected(const Display& d, const fs::path& home, bool automation) {
    std::vector<std::string> args{TB_SHELL_TESTAPP};
    if (automation) args.push_back("--automation");
    app = std::make_unique<Child>(
        args, std::vector<std::string>{"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1", d.env(),
                                       "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                       "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(port)});
  }
  bool listening() {
    if (!app->wait_line("^page_report (.*)$", std::chrono::seconds(60))) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// The window may be driven by WebKitGTK's WebDriver only when it was started with the switch: then a
// session gets the window's own view, named for the program, whose page answers scripts and whose bridge
// works; without it the same request gets no session.
TEST(Window, WebDriverDrivesTheWindowOnlyWhenStartedWithTheAutomationSwitch) {
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  ASSERT_TRUE(fs::exists("/usr/bin/WebKitWebDriver")) << "WebKitWebDriver (webkit2gtk-driver) is missing";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-automation";
  fs::remove_all(home);
  fs::create_directories(home);
  const Json new_session = {{"capabilities", Json::object()}};

  std::chrono::steady_clock::duration took{};
  {
    Inspected w(d, home, true);
    ASSERT_TRUE(w.listening()) << w.app->err_text();
    Driver drv(w.port);
    ASSERT_TRUE(drv.up()) << drv.proc->err_text();
    auto t0 = std::chrono::steady_clock::now();
    Json s = drv.post("/session", new_session, std::chrono::seconds(60));
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(s.value("status", 0), 200) << s << "\n" << w.app->err_text();
    const Json& v = s["body"]["value"];
    EXPECT_EQ(v["capabilities"]["browserName"], "Tambrel") << v;
    const std::string session = v["sessionId"].get<std::string>();
    Json origin =
        drv.post("/session/" + session + "/execute/sync",
                 {{"script", "return location.origin"}, {"args", Json::array()}}, std::chrono::seconds(60));
    EXPECT_EQ(origin["body"]["value"], "tambrel://localhost") << origin;
    Json echo = drv.post("/session/" + session + "/execute/async",
                         {{"script",
                           "window.webkit.messageHandlers.tambrel.postMessage({cmd: 'echo', args: {x: 2}})"
                           ".then((r) => arguments[0](JSON.parse(r)))"},
                          {"args", Json::array()}},
                         std::chrono::seconds(60));
    EXPECT_EQ(unordered(echo["body"]["value"]), (nlohmann::json{{"ok", true}, {"value", {{"x", 2}}}}))
        << echo;
    w.app->signal(SIGTERM);
    EXPECT_EQ(w.app->wait_exit(), 0);
  }
  // Nothing ever answers the refused request; it is given well over the time the granted one took.
  auto wait = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), took * 5);
  Inspected w(d, home, false);
  ASSERT_TRUE(w.listening()) << w.app->err_text();
  Driver drv(w.port);
  ASSERT_TRUE(drv.up()) << drv.proc->err_text();
  Json s = drv.post("/session", new_session, std::chrono::ceil<std::chrono::seconds>(wait));
  EXPECT_NE(s.is_object() ? s.value("status", 0) : 0, 200) << "a session without the switch: " << s;
  w.app->signal(SIGTERM);
  EXPECT_EQ(w.app->wait_exit(), 0);
}

}  // namespace

namespace {

// Waits for a window with this exact name on the display; its id, or empty.
std::string find_window(const Display& d, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string id = d.run("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
    if (!id.empty()) return id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Whether that window is still on the display, asked once.
bool still_shown(const Display& d, const std::string& id) {
  return d.run("xdotool search --onlyvisible --name '.' 2>/dev/null").find(id) != std::string::npos;
}

TEST(Window, NativeDialogsAnswerCancelAsNullAndAcceptAsThePath) {
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-dialog";
  fs::remove_all(home);
  fs::create_directories(home / "lists");
  fs::path file = home / "lists" / "mix.m3u8";
  {
    FILE* f = fopen(file.c_str(), "w");
    if (f) fclose(f);
  }
  Json plan = Json::array({
      Json{{"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"title", "First pick"}}}}}},
      Json{{"cmd", "plugin:dialog|open"},
           {"args",
            {{"options",
              {{"title", "Second pick"},
               {"defaultPath", file.string()},
               {"filters", Json::array({Json{{"name", "Playlists"}, {"extensions", {"m3u", "m3u8"}}}})}}}}}},
  });
  Child c({TB_SHELL_TESTAPP}, {"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1", d.env(), "GTK_USE_PORTAL=0",
                               "TB_TEST_DIALOG=" + tb::json::dump(plan)});

  std::string first = find_window(d, "First pick");
  ASSERT_FALSE(first.empty()) << "the first dialog never showed; stderr:\n" << c.err_text();
  // A key sent while the dialog is still mapping can be lost on a loaded machine: press until it answers.
  std::optional<std::string> a;
  for (int press = 0; !a && press < 20; ++press) {
    if (press > 0 && !still_shown(d, first)) {
      a = c.wait_line("^page_dialog (.*)$");
      break;
    }
    d.run("xdotool windowfocus --sync " + first + " key Escape");
    a = c.wait_line("^page_dialog (.*)$", std::chrono::seconds(3));
  }
  ASSERT_TRUE(a);
  Json ans = Json::parse(*a);
  EXPECT_EQ(ans["ok"], true) << ans;
  EXPECT_TRUE(ans["value"].is_null()) << ans;

  std::string second = find_window(d, "Second pick");
  ASSERT_FALSE(second.empty()) << "the second dialog never showed";
  // The chooser selects the file only once it has loaded the folder, and Return does nothing before
  // that; so Return is pressed again until the dialog answers (bounded).
  std::optional<std::string> b;
  auto second_answer = [&](std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      int n = 0;
      for (auto& l : c.out_lines())
        if (l.rfind("page_dialog ", 0) == 0 && ++n == 2) b = l.substr(12);
      if (!b) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (!b && std::chrono::steady_clock::now() < until);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int press = 0; !b && std::chrono::steady_clock::now() < deadline; ++press) {
    std::this_thread::sleep_for(std::chrono::milliseconds(press == 0 ? 800 : 2000));
    if (press > 0 && !still_shown(d, second)) {
      second_answer(std::chrono::seconds(60));  // closed: its answer is on its way
      break;
    }
    d.run("xdotool windowfocus --sync " + second + " key Return");
    second_answer(std::chrono::seconds(2));
  }
  ASSERT_TRUE(b) << "the second dialog was not answered";
  Json pick = Json::parse(*b);
  EXPECT_EQ(pick["ok"], true) << pick;
  EXPECT_EQ(pick["value"], file.string()) << pick;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

// Where the desktop asks for it (GTK_USE_PORTAL=1), the same dialogs go to the desktop portal: a folder
// dialog asks for folders, a save dialog saves, and the portal's picks, cancel and path come back as the
// page's answers.
TEST(Window, NativeDialogsThroughTheDesktopPortalAnswerItsPicksAndItsCancel) {
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  tbtest::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no test bus";
  const std::string on_bus = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-portal";
  fs::remove_all(home);
  fs::create_directories(home);
  Child portal({TB_PORTAL_STANDIN, R"(["/music/a b", "/music/c"])", "null", R"(["/lists/mix.m3u8"])"},
               {on_bus});
  ASSERT_TRUE(portal.wait_line("^ready$", std::chrono::seconds(30))) << portal.err_text();

  Json plan = Json::array({
      Json{{"cmd", "plugin:dialog|open"},
           {"args", {{"options", {{"title", "Music folders"}, {"directory", true}, {"multiple", true}}}}}},
      Json{{"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"title", "One file"}}}}}},
      Json{{"cmd", "plugin:dialog|save"},
           {"args", {{"options", {{"title", "Save list"}, {"defaultPath", (home / "mix.m3u8").string()}}}}}},
  });
  Child c({TB_SHELL_TESTAPP}, {"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1", d.env(), on_bus,
                               "GTK_USE_PORTAL=1", "TB_TEST_DIALOG=" + tb::json::dump(plan)});
  // The picks in any order: GTK hands the portal's list back reversed.
  const Json expected[] = {Json{"/music/a b", "/music/c"}, Json(nullptr), Json("/lists/mix.m3u8")};
  std::vector<Json> answers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answers.size() < std::size(expected) && std::chrono::steady_clock::now() < deadline) {
    answers.clear();
    for (const auto& l : c.out_lines())
      if (l.rfind("page_dialog ", 0) == 0) answers.push_back(Json::parse(l.substr(12)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answers.size(), std::size(expected)) << c.err_text() << portal.err_text();
  Json& picks = answers[0]["value"];
  if (picks.is_array()) std::sort(picks.begin(), picks.end());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["ok"], true) << answers[i];
    EXPECT_EQ(answers[i]["value"], expected[i]) << answers[i];
  }
  std::vector<Json> asked;
  for (const auto& l : portal.out_lines())
    if (l.rfind("asked ", 0) == 0) asked.push_back(Json::parse(l.substr(6)));
  EXPECT_EQ(asked,
            (std::vector<Json>{
                {{"method", "OpenFile"}, {"title", "Music folders"}, {"directory", true}, {"multiple", true}},
                {{"method", "OpenFile"}, {"title", "One file"}, {"directory", false}, {"multiple", false}},
                {{"method", "SaveFile"},
                 {"title", "Save list"},
                 {"directory", false},
                 {"multiple", false},
                 {"current_name", "mix.m3u8"}},
            }));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace

namespace {

TEST(Window, AClickedLinkGoesToTheBrowserAndThePageStays) {
  Display d;
  ASSERT_FALSE(d.name.empty()) << "Xvfb did not start";
  fs::path home = fs::path(TB_BINARY_DIR) / "shell-window-link";
  fs::remove_all(home);
  fs::create_directories(home / "empty");
  struct Case {
    std::string link;
    bool to_browser;
  } cases[] = {{"https://example.org/x", true}, {"file:///etc/hostname", false}};
  for (auto& k : cases) {
    // No desktop files: the browser launch fails, and the log says what was tried.
    Child c({TB_SHELL_TESTAPP},
            {"XDG_DATA_HOME=" + home.string(), "NO_COLOR=1", d.env(), "TB_TEST_LINK=" + k.link,
             "XDG_DATA_DIRS=" + (home / "empty").string(), "XDG_CONFIG_HOME=" + (home / "empty").string()});
    auto after = c.wait_line("^page_after_link (.*)$", std::chrono::seconds(60));
    ASSERT_TRUE(after) << k.link << ": the page was replaced; stderr:\n" << c.err_text();
    EXPECT_EQ(Json::parse(*after)["href"], "tambrel://localhost/index.html");
    EXPECT_EQ(c.wait_line("opening a link in the default browser url=" + k.link, std::chrono::milliseconds(0))
                  .has_value(),
              k.to_browser)
        << k.link;
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
  }
}

}  // namespace
