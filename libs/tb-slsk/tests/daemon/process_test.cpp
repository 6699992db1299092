// The daemon as a child: the whole road from the release server to a healthy daemon and its stop, with
// the stand-in installed as `slskd`, and the start-up failures with their texts. After every case the
// process table holds nothing of ours: no zombie, no orphan.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "daemon_fixture.hpp"
#include "tb/base/http.hpp"
#include "tb/slsk/daemon_config.hpp"
#include "tb/slsk/daemon_install.hpp"
#include "tb/slsk/daemon_process.hpp"

using namespace daemon_test;
using namespace tb::slsk;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An application data folder with the stand-in installed through the release server, and the daemon's
// configuration for one start.
struct Session {
  TempDir dir;
  ReleaseServer server;
  ReleasesUrl url{server.base()};
  fsys::path program;
  SlskdConfigInput input;
  SlskdYaml yaml;

  Session() {
    const std::string zip =
        make_zip({file("slskd", read(SLSKD_STANDIN), 0100755), file("wwwroot/index.html", "<html></html>"),
                  file("LICENSE", "licence")});
    publish(server, "0.26.0", "0.26.0", zip, "sha256:" + sha256_hex(zip));
    auto installed = ensure_slskd_installed(dir.path, SlskdPin{"0.26.0", sha256_hex(zip)});
    if (!installed) throw std::runtime_error(installed.error().full());
    program = *installed;
    input.data_dir = dir.path / "slskd";
    input.username = "alice";
    input.password = "secret";
    input.download_dir = dir.path / "downloads";
    input.incomplete_dir = dir.path / "incomplete";
    input.share_folders = {dir.path / "music"};
  }

  // Checks, builds and writes slskd.yml as a start does.
  void configure() {
    auto st = check_slskd_input(input);
    if (!st) throw std::runtime_error(st.error().full());
    auto y = build_slskd_yaml(input);
    if (!y) throw std::runtime_error(y.error().full());
    yaml = *y;
    auto written = write_slskd_yaml(input.data_dir, *slskd_yaml_to_string(yaml));
    if (!written) throw std::runtime_error(written.error().full());
  }
  std::string config_path() const { return (input.data_dir / "slskd.yml").string(); }
};

struct Scenario {
  explicit Scenario(const std::string& json) { ::setenv("TB_SLSKD_SCENARIO", json.c_str(), 1); }
  ~Scenario() { ::unsetenv("TB_SLSKD_SCENARIO"); }
};

}  // namespace

TEST(SlskdChild, WholeRoadFromTheReleaseToAStoppedDaemon) {
  Session s;
  EXPECT_EQ(s.program, s.dir.path / "bin" / "slskd");
  EXPECT_EQ(read(s.dir.path / "bin" / ".version"), "0.26.0");
  EXPECT_EQ(read(s.dir.path / "bin" / ".sha256").size(), 64u);
  EXPECT_TRUE(fsys::exists(s.dir.path / "bin" / "wwwroot" / "index.html"));
  EXPECT_FALSE(fsys::exists(s.dir.path / "bin" / "slskd-0.26.0-linux-x64.zip"));
  s.configure();
  // A variable the daemon would read as a setting must not reach it.
  ::setenv("SLSKD_NO_AUTH", "true", 1);
  auto started = spawn_slskd(s.program, s.input.data_dir, s.yaml);
  ::unsetenv("SLSKD_NO_AUTH");
  ASSERT_TRUE(started.ok()) << started.error().full();
  RunningSlskd daemon = std::move(started).value();
  const pid_t pid = daemon.child.pid();
  EXPECT_EQ(daemon.data_dir, s.input.data_dir);
  EXPECT_EQ(daemon.config.web.port, s.yaml.web.port);

  const fsys::path proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(
      split_nul(read(proc / "cmdline")),
      (std::vector<std::string>{s.program.string(), "--config", s.config_path(), "--app-dir",
                                (s.input.data_dir / "app").string(), "--no-version-check", "--no-logo"}));
  for (const auto& e : split_nul(read(proc / "environ"))) EXPECT_NE(e.rfind("SLSKD_", 0), 0u) << e;

  // It is the daemon of this start: it answers with the key written for it, and only with it.
  tb::http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(s.yaml.web.port) + "/api/v0/application/version";
  r.headers.push_back({"X-API-Key", *slskd_api_key(daemon.config, "tambrel")});
  auto version = tb::http::send(r);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"0.26.0.0\"");
  r.headers.clear();
  EXPECT_EQ(tb::http::send(r)->status, 401);

  // Its output is read while it runs, not only when it fails.
  EXPECT_NE(daemon.child.output().bytes.find("Now listening on: http://127.0.0.1:" +
                                             std::to_string(s.yaml.web.port)),
            std::string::npos);

  // A handle replaced by the next start's ends its daemon (SIGTERM first, so it can shut down cleanly).
  s.input.data_dir = s.dir.path / "slskd-2";
  s.configure();
  auto second = spawn_slskd(s.program, s.input.data_dir, s.yaml);
  ASSERT_TRUE(second.ok()) << second.error().full();
  daemon = std::move(second).value();
  EXPECT_FALSE(fsys::exists(proc));
  EXPECT_EQ(leftovers(s.dir.path.string()).size(), 1u);

  ASSERT_TRUE(sidecar_stop(daemon.child).ok());
  EXPECT_FALSE(daemon.child.valid());
  EXPECT_TRUE(sidecar_stop(daemon.child).ok());  // a second stop finds nothing to do
  EXPECT_EQ(leftovers(s.dir.path.string()), std::vector<std::string>{});
}

TEST(SlskdChild, StartupFailures) {
  struct Case {
    const char* name;
    std::string scenario;  // the stand-in's script
    std::string program;   // empty: the installed stand-in
    std::string error;     // @CONFIG@ stands for the configuration path
    std::optional<int> exit_code;
  } cases[] = {
      {"exit 0 with a text",
       R"({"startup":{"fail":"Invalid configuration: soulseek.listen_port out of range"}})", "",
       "slskd exited during startup with exit code: 0 (config: @CONFIG@): Invalid configuration: "
       "soulseek.listen_port out of range",
       0},
      {"exit 3", R"({"startup":{"exit_code":3,"message":"Application terminated unexpectedly"}})", "",
       "slskd exited during startup with exit code: 3 (config: @CONFIG@): Application terminated "
       "unexpectedly",
       3},
      {"never healthy", R"({"health":{"fail":true}})", "",
       "slskd did not become healthy within 5s (config: @CONFIG@): Now listening on: http://127.0.0.1:@PORT@",
       std::nullopt},
      {"missing program", "{}", "/nonexistent/bin/slskd",
       "failed to spawn slskd binary /nonexistent/bin/slskd: No such file or directory", std::nullopt},
  };
  Session s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.configure();
    Scenario sc(c.scenario);
    SlskdSpawnOptions o;
    // Long enough for the stand-in to have written its first line on a loaded machine: the text quotes it.
    o.health_deadline = 5s;
    auto started =
        spawn_slskd(c.program.empty() ? s.program : fsys::path(c.program), s.input.data_dir, s.yaml, o);
    ASSERT_FALSE(started.ok());
    std::string want = c.error;
    if (auto at = want.find("@CONFIG@"); at != std::string::npos) want.replace(at, 8, s.config_path());
    if (auto at = want.find("@PORT@"); at != std::string::npos)
      want.replace(at, 6, std::to_string(s.yaml.web.port));
    EXPECT_EQ(started.error().full(), want);
    EXPECT_EQ(started.failure().exit_code, c.exit_code);
    EXPECT_EQ(leftovers(s.dir.path.string()), std::vector<std::string>{});
  }
}

// Scripts that stand in for a daemon whose output is long, not text, or that ignores SIGTERM.
TEST(SlskdChild, OutputAndStopEdges) {
  TempDir t;
  SlskdYaml y;
  y.web.port = static_cast<uint16_t>(*free_local_port());  // nothing answers there
  const fsys::path data = t.path / "data";
  fsys::create_directories(data);
  struct Case {
    const char* name;
    std::string script;
    std::string tail;  // what the error text ends with
    size_t max_output;
  } cases[] = {
      // Both streams, in order; only the last 16 KiB are quoted.
      {"long output",
       "i=0; while [ $i -lt 3000 ]; do echo \"line $i of the log\"; i=$((i+1)); done; echo last >&2",
       "line 2999 of the log\nlast", kSlskdOutputLimit},
      // A process it left behind keeps the pipe open: after the drain's 2 s what was read is quoted.
      {"output that never ends", "sleep 3 & echo partial", "partial", kSlskdOutputLimit},
      {"output that is not UTF-8", "printf 'bad \\377 byte\\n'",
       "(config: " + (data / "slskd.yml").string() + "): ", 0},
      {"a character cut at the buffer's front",
       "i=0; while [ $i -lt 2000 ]; do printf '\\303\\251\\303\\251\\303\\251\\303\\251\\n'; i=$((i+1)); "
       "done",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kSlskdOutputLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path prog = t.path / "slskd";
    write(prog, "#!/bin/sh\n" + c.script + "\nexit 0\n");
    fsys::permissions(prog, fsys::perms::owner_all);
    auto started = spawn_slskd(prog, data, y);
    ASSERT_FALSE(started.ok());
    const std::string text = started.error().full();
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    const std::string head = "(config: " + (data / "slskd.yml").string() + "): ";
    const std::string output = text.substr(text.find(head) + head.size());
    EXPECT_LE(output.size(), c.max_output);
    EXPECT_EQ(started.failure().exit_code, 0);
    EXPECT_EQ(leftovers(t.path.string()), std::vector<std::string>{});
  }

  // A daemon that has already ended (crashed) stops without a failure, and is reaped.
  tb::process::SpawnOptions so;
  so.argv = {"/bin/sh", "-c", "exit 7"};
  so.capture_output = true;
  auto child = tb::process::Child::spawn(so);
  ASSERT_TRUE(child.ok());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT),
            0);  // ended, not reaped
  const pid_t pid = child->pid();
  ASSERT_TRUE(sidecar_stop(*child).ok());
  EXPECT_FALSE(child->valid());
  EXPECT_FALSE(fsys::exists("/proc/" + std::to_string(pid)));
}
