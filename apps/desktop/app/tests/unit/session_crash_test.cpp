// kill -9 of the daemon and then of the program at five moments of a download: after a new start, the
// download's row is there once, and its file is either absent or whole at its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

#include "session_fixture.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/daemon_config.hpp"

using namespace tbtest;
using tb::Json;

namespace {

// The session program in a data folder: started, its daemon found, both killed.
class Program {
 public:
  explicit Program(const fs::path& home) : home_(home.string()) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int err = ::open((home / "program-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("XDG_DATA_HOME", home.c_str(), 1);
      ::execl(TB_SESSION_CHILD, TB_SESSION_CHILD, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() { kill_both(); }
  // Waits for the "started" line.
  bool started() {
    std::string got;
    char c;
    while (got.find("started\n") == std::string::npos) {
      ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) return false;
      got += c;
    }
    return true;
  }
  pid_t daemon() const {
    for (pid_t p : all_named_slskd())
      if (parent_of(p) == pid_) return p;
    return -1;
  }
  void kill_both() {
    if (pid_ <= 0) return;
    const pid_t d = daemon();
    if (d > 0) {
      ::kill(d, SIGKILL);
      eventually([&] { return ended(d); }, 10s);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A daemon the program started in the last instant (a restart after the kill) goes too. One already on
    // its way out (the program's death kills it) shows no command line any more: it is waited for as well,
    // whichever run it belongs to, since it may still hold this folder's instance lock.
    std::vector<pid_t> late;
    for (pid_t other : all_named_slskd()) {
      const std::string cmd = cmdline_of(other);
      if (cmd.empty() || cmd.find(home_) != std::string::npos) late.push_back(other);
    }
    for (pid_t other : late) ::kill(other, SIGKILL);
    for (pid_t other : late) eventually([&] { return ended(other); }, 10s);
    ::close(out_);
    pid_ = -1;
  }

 private:
  static std::string stat_of(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    std::getline(in, s);
    return s;
  }
  static pid_t parent_of(pid_t p) {
    const std::string s = stat_of(p);
    const auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
  }
  static char state_of(pid_t p) {
    const std::string s = stat_of(p);
    const auto close = s.rfind(')');
    return close == std::string::npos ? 'X' : s[close + 2];
  }
  // Gone, or a zombie whose threads have all ended. A killed process's first thread turns zombie while
  // the others may still be on their way out, holding its files (the daemon's instance lock) a while
  // longer on a busy machine: the next daemon would find the lock taken.
  static bool ended(pid_t p) {
    if (::kill(p, 0) != 0) return true;
    if (state_of(p) != 'Z') return false;
    std::error_code ec;
    size_t threads = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(p) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
      ++threads;
    return threads <= 1;
  }
  static std::string cmdline_of(pid_t p) { return slurp_file("/proc/" + std::to_string(p) + "/cmdline"); }
  static std::vector<pid_t> all_named_slskd() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string s = stat_of(std::stoi(name));
      if (s.find("(slskd)") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }
  std::string home_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// The running daemon's REST interface, from the slskd.yml the program wrote.
Json call(const fs::path& home, const std::string& method, const std::string& path,
          const Json& body = nullptr) {
  const std::string yml = slurp_file(home / "Tambrel" / "slskd" / "slskd.yml");
  auto port = tb::slsk::yaml_line_value(yml, "port");
  auto key = tb::slsk::yaml_line_value(yml, "key");
  if (!port || !key) return nullptr;
  tb::http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + *port + path;
  r.headers = {{"X-API-Key", *key}, {"Content-Type", "application/json"}};
  if (!body.is_null()) r.body = body.dump();
  r.timeout = 10s;
  auto a = tb::http::send(r);
  if (!a.ok() || a->body.empty()) return nullptr;
  return Json::parse(a->body, nullptr, false);
}

std::vector<tb::db::TransferRecord> rows_in(const fs::path& home) {
  auto conn = tb::db::open_database((home / "Tambrel" / "library.db").string());
  if (!conn) return {};
  auto r = tb::db::transfer_list_query(*conn);
  return r ? *r : std::vector<tb::db::TransferRecord>{};
}

TEST(SessionCrash, KillingTheDaemonThenTheProgramLosesNoRowAndLeavesNoPartFileInPlace) {
  std::string content;
  for (int i = 0; i < 400; ++i) content += "0123456789";
  const std::string remote = "Music\\Album\\x.flac";
  const Json scenario = {
      {"tick_ms", 100},
      {"peers",
       {{"ann",
         {{"speed", 400},
          {"files", {{{"filename", remote}, {"size", content.size()}, {"bytes", content}}}}}}}}};
  enum Moment { Queued, Growing, Landed, Recorded, Settled };
  for (Moment m : {Queued, Growing, Landed, Recorded, Settled}) {
    SCOPED_TRACE(m);
    SessionWorld w(scenario);  // the folder, bin/slskd and the scenario; the program runs the session
    const fs::path home = w.dir();
    const fs::path final_path = w.downloads() / "Album" / "x.flac";
    const fs::path partial = home / "incomplete" / "Album" / "x.flac";
    {
      Program p(home);
      ASSERT_TRUE(p.started()) << slurp_file(home / "program-stderr.txt");
      Json enq = call(home, "POST", "/api/v0/transfers/downloads/ann",
                      Json::array({{{"filename", remote}, {"size", content.size()}}}));
      ASSERT_EQ(enq["enqueued"].size(), 1u) << enq.dump();
      auto completed_row = [&] {
        for (const auto& r : rows_in(home))
          if (r.state == "completed") return true;
        return false;
      };
      if (m == Growing) {
        ASSERT_TRUE(eventually([&] { return fs::exists(partial) && !fs::exists(final_path); }));
      }
      if (m == Landed) {
        ASSERT_TRUE(eventually([&] { return fs::exists(final_path); }));
      }
      if (m == Recorded) {
        ASSERT_TRUE(eventually(completed_row));
      }
      if (m == Settled) {
        ASSERT_TRUE(eventually(completed_row));
        std::this_thread::sleep_for(3500ms);  // two more cycles
      }
      p.kill_both();
    }
    // The file is absent or whole at its place, never a part.
    if (fs::exists(final_path)) {
      EXPECT_EQ(slurp_file(final_path), content);
    }
    {
      Program again(home);
      ASSERT_TRUE(again.started()) << slurp_file(home / "program-stderr.txt");
      // The new session lists what the daemon kept and writes its one row.
      // A completed row has its path once the new session has found the file (the daemon moves it a
      // moment after it reports the download finished).
      ASSERT_TRUE(eventually([&] {
        auto r = rows_in(home);
        return r.size() == 1 && (r[0].state == "failed" ||
                                 (r[0].state == "completed" && (r[0].local_path || !fs::exists(final_path))));
      })) << rows_in(home).size();
      auto r = rows_in(home);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].username, "ann");
      EXPECT_EQ(r[0].filename, remote);
      if (r[0].state == "completed" && fs::exists(final_path)) {
        EXPECT_EQ(slurp_file(final_path), content);
        EXPECT_EQ(r[0].local_path, final_path.string());
      } else if (r[0].state == "completed") {
        // Stopped between the last byte and its move, the daemon leaves the file in the incomplete
        // folder: the row has no path then.
        EXPECT_FALSE(r[0].local_path);
        EXPECT_TRUE(fs::exists(partial));
      } else {
        EXPECT_FALSE(fs::exists(final_path));
      }
      if (m >= Landed) {
        EXPECT_EQ(r[0].state, "completed");
      }
      again.kill_both();
    }
  }
}

}  // namespace
