// Running entries built with the table's own machinery: reading order, the first failure answers, the
// handler runs only with every parameter read, results become JSON.
#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/database.hpp"
#include "tb/player/output.hpp"
#include "tb/slsk/error.hpp"

using tb::Json;
using namespace tb::app;

namespace {

// Wraps small handlers as commands with cmd::command, drives them through run_command and checks
// the JSON answer, the error text and the log line. The handlers count their runs in the shared
// g_runs, which the table test resets before each call, so a bad argument can be told from a
// failure inside the handler. Later tests run a command found by name, capture the log around
// failing calls, and check the wording plain_daemon_failure gives to daemon errors.
int g_runs = 0;

// Id 99 is the failing row. Contexts wrap outwards, so message() gives "setting rating", while the
// log shows "setting rating: updating rating: no such row".
tb::Status rate(int64_t id, uint32_t rating) {
  ++g_runs;
  if (id == 99) return tb::Error("no such row").context("updating rating").context("setting rating");
  (void)rating;
  return {};
}
// Hands its argument back, so an absent key shows up as a null answer and a present one as its own
// text.
std::optional<std::string> maybe(std::optional<std::string> s) {
  ++g_runs;
  return s;
}
tb::Result<std::vector<int64_t>> echo_ids(std::vector<int64_t> ids) {
  ++g_runs;
  return ids;
}
// Counts before it throws, so its case expects both an error and a run. The exception must come
// back as an error result, not leave run_command.
Json throws(bool) {
  ++g_runs;
  throw std::runtime_error("boom");
}
// Puts the user name and the password into its error texts on purpose, the name in two links of
// the chain, to give the log test something to mask.
tb::Status login(std::string user, std::string password) {
  ++g_runs;
  return tb::Error("server refused " + user + " with password " + password)
      .context("logging in as " + user)
      .context("login failed");
}
tb::Status needs_state(AppState&, int64_t) {
  ++g_runs;
  return {};
}

// The descriptors stand in the order of the handler's parameters and are read in that order. Count
// sets the range 0 to 4294967295 that the error text quotes.
const Command kRate =
    cmd::command<rate>("test_rating", Exec::Sync, Owner::editing, cmd::Integer{"id"}, cmd::Count{"rating"});
const Command kMaybe = cmd::command<maybe>("test_maybe", Exec::Sync, Owner::core, cmd::OptText{"name"});
const Command kIds =
    cmd::command<echo_ids>("test_ids", Exec::Sync, Owner::core, cmd::IntegerList{"trackIds"});
const Command kThrows = cmd::command<throws>("test_throws", Exec::Sync, Owner::core, cmd::Flag{"on"});
const Command kLogin = cmd::command<login>("test_login", Exec::Async, Owner::lastfm, cmd::Text{"username"},
                                           cmd::Text{"password"});
// State takes nothing from the JSON, yet it is read in its turn like the others: it fails before
// the bad `id` is looked at.
const Command kState =
    cmd::command<needs_state>("test_state", Exec::Sync, Owner::core, cmd::State{}, cmd::Integer{"id"});

struct Case {
  const Command* cmd;
  const char* args;
  // The text "null" means a JSON null answer, while nullptr means that an error is expected. Each
  // row sets either this or `error`.
  const char* value;  // expected JSON answer, or nullptr
  const char* error;  // expected answer text, or nullptr
  bool runs;          // whether the handler's logic ran
};

TEST(CommandRun, ReadsInOrderAndAnswers) {
  // Where both arguments are bad, the row expects the complaint about `id`, which shows that
  // reading stops at the first failure. Unknown keys such as "extra" are ignored, but a misnamed
  // key such as "trackId" leaves `id` missing.
  const Case cases[] = {
      {&kRate, R"({"id":1,"rating":3})", "null", nullptr, true},
      {&kRate, R"({"id":1,"rating":3,"extra":[1]})", "null", nullptr, true},
      {&kRate, R"({"id":1})", nullptr,
       "invalid args `rating` for command `test_rating`: command test_rating missing required key rating",
       false},
      {&kRate, R"({"id":"1","rating":-1})", nullptr,
       "invalid args `id` for command `test_rating`: invalid type: string \"1\", expected a 64-bit signed "
       "integer",
       false},
      {&kRate, R"({"id":1,"rating":-1})", nullptr,
       "invalid args `rating` for command `test_rating`: invalid value: integer `-1`, expected an integer "
       "from 0 to "
       "4294967295",
       false},
      {&kRate, R"({"trackId":1,"rating":2})", nullptr,
       "invalid args `id` for command `test_rating`: command test_rating missing required key id", false},
      // An error with contexts answers its outermost text only.
      {&kRate, R"({"id":99,"rating":1})", nullptr, "setting rating", true},
      {&kMaybe, R"({})", "null", nullptr, true},
      {&kMaybe, R"({"name":"x"})", R"("x")", nullptr, true},
      {&kIds, R"({"trackIds":[]})", "[]", nullptr, true},
      {&kIds, R"({"trackIds":[5,1]})", "[5,1]", nullptr, true},
      {&kThrows, R"({"on":true})", nullptr, "internal error in command test_throws: boom", true},
      // Before the state is registered the state parameter fails first, naming `state`.
      {&kState, R"({"id":"x"})", nullptr,
       "invalid args `state` for command `test_state`: the application state is not registered yet "
       "(parameter "
       "`state` of command `test_state`)",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.cmd->name) + " " + tc.args);
    // The counter is shared by the whole file, so a run left over from the previous case would
    // hide a handler that was not reached.
    g_runs = 0;
    Json args = Json::parse(tc.args);
    // No state is passed here, which is what makes the kState case fail.
    Call call{nullptr, tc.cmd->name, args, false};
    auto r = run_command(*tc.cmd, call);
    if (tc.error) {
      // The streamed text is evaluated only when the assertion fails, so value() is called only on
      // a result that has one.
      ASSERT_FALSE(r.ok()) << r.value().dump();
      EXPECT_EQ(r.error().message(), tc.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The expected text is parsed and dumped again, so spacing in the table cannot cause a
      // mismatch.
      EXPECT_EQ(r.value().dump(), Json::parse(tc.value).dump());
    }
    EXPECT_EQ(g_runs > 0, tc.runs);
  }
}

TEST(CommandRun, NoNamedArgumentsRunsWithABytesPayload) {
  const Command* v = find_command("get_app_version");
  ASSERT_NE(v, nullptr);
  Json none = Json::object();
  // The last flag marks a call whose payload is bytes. A command without named arguments must
  // answer the same with it on or off.
  for (bool bytes : {false, true}) {
    Call call{nullptr, v->name, none, bytes};
    auto r = run_command(*v, call);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Json("0.1.52"));
  }
  Json extra = Json::parse(R"({"x":1})");
  Call call{nullptr, v->name, extra, false};
  EXPECT_EQ(run_command(*v, call).value(), Json("0.1.52"));
}

using tbtest::LogCapture;

TEST(CommandRun, AFailureLogsItsWholeChainOnceWithoutSecrets) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tb-disp-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  auto conn = tb::db::open_database((dir / "library.db").string());
  ASSERT_TRUE(conn.ok());
  tb::app::AppConfig cfg;
  // One case below uses this same text as its user name. It is masked there because it equals the
  // stored key, while the plain name "me" stays readable.
  cfg.lastfm.session_key = "stored-session-key";
  auto st = std::make_shared<AppState>(std::move(cfg), std::move(*conn),
                                       PlayerController(std::make_shared<tb::player::PlayerEventChannel>(),
                                                        std::make_shared<tb::player::ManualOutput>()));

  struct LogCase {
    const Command* cmd;
    const char* args;
    const char* answer;  // the outermost text, as the page gets it
    const char* logged;  // the whole chain as the log line ends
  };
  const LogCase cases[] = {
      {&kRate, R"({"id":99,"rating":1})", "setting rating",
       "error=setting rating: updating rating: no such row"},
      {&kThrows, R"({"on":true})", "internal error in command test_throws: boom",
       "error=internal error in command test_throws: boom"},
      // The password the call carries and the session key the settings hold never reach the log.
      {&kLogin, R"({"username":"stored-session-key","password":"s3cr3t"})", "login failed",
       "error=login failed: logging in as ***: server refused *** with password ***"},
      {&kLogin, R"({"username":"me","password":"s3cr3t"})", "login failed",
       "error=login failed: logging in as me: server refused me with password ***"},
  };
  for (const LogCase& tc : cases) {
    SCOPED_TRACE(tc.args);
    Json args = Json::parse(tc.args);
    Call call{nullptr, tc.cmd->name, args, false, st};
    // Created afresh for each case just before the call, so the count of one line covers this
    // command alone.
    LogCapture log;
    auto r = run_command(*tc.cmd, call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.answer);
    // Must stop the test on a mismatch, because the next line takes the first entry.
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& line = log.lines[0];
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("tambrel_lib::commands: command failed"), std::string::npos) << line;
    EXPECT_NE(line.find("command=" + std::string(tc.cmd->name)), std::string::npos) << line;
    // The chain has to close the line, outermost text first, with nothing after it.
    EXPECT_TRUE(line.ends_with(tc.logged)) << line;
    for (const char* secret : {"s3cr3t", "stored-session-key"})
      EXPECT_EQ(line.find(secret), std::string::npos);
  }

  // A command that answers logs nothing.
  Json ok_args = Json::parse(R"({"id":1,"rating":3})");
  LogCapture log;
  EXPECT_TRUE(run_command(kRate, Call{nullptr, kRate.name, ok_args, false, st}).ok());
  EXPECT_TRUE(log.lines.empty());
  // `st` still holds the database open here; on POSIX systems its files can be removed all the
  // same.
  std::filesystem::remove_all(dir);
}

}  // namespace

// A daemon call's failure reaches the page in plain words; its address and transport text stay in the log.
TEST(CommandRun, ADaemonFailureIsAnsweredInPlainWords) {
  namespace slsk = tb::slsk;
  // Built into the first three errors below, none of whose expected texts contains it.
  const std::string at = "http://127.0.0.1:54355/api/v0/transfers/downloads";
  struct Case {
    const char* what;
    tb::Error error;
    std::string shown;
  };
  // The last two rows pass through unchanged. A status error keeps the daemon's words, and a plain
  // tb::Error keeps even its address, so an address in the text is not enough to trigger the
  // rewording.
  const std::vector<Case> cases = {
      {"an unreadable answer",
       slsk::api_error("invalid JSON response from /api/v0/x: error decoding response body for url (" + at +
                       ")"),
       "the Soulseek daemon gave an answer that could not be read"},
      {"a refused connection",
       slsk::http_error("error sending request for url (" + at + ")", tb::http::FailureKind::Connect),
       "the Soulseek daemon could not be reached"},
      {"a request that ran out of time",
       slsk::http_error("error sending request for url (" + at + ")", tb::http::FailureKind::Timeout),
       "the Soulseek daemon did not answer in time"},
      {"a status with the daemon's own words", slsk::api_status_error(404, "User away appears to be offline"),
       slsk::api_status_error(404, "User away appears to be offline").message()},
      {"a failure of another kind that names an address", tb::Error("lookup failed (http://127.0.0.1:1/)"),
       "lookup failed (http://127.0.0.1:1/)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tb::app::plain_daemon_failure(c.error), c.shown) << c.what;
}
