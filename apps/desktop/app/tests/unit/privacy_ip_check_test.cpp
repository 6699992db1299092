// The public-address check against an address lookup on 127.0.0.1, run through the command table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "release_standin.hpp"
#include "tb/app/command.hpp"
#include "tb/app/daemon/ip_check.hpp"

using namespace tb::app;
using namespace std::chrono_literals;
namespace rel = tbtest::release;

namespace {

// The command's answer as the interface gets it: its JSON value, or "error: " and its text.
std::string ip_check_answer() {
  const Command* c = find_command("privacy_ip_check");
  // An unregistered command turns into a text that matches no expected answer, so the test fails
  // with a readable message instead of a null dereference.
  if (c == nullptr) return "<no command>";
  const tb::Json args = tb::Json::object();
  auto r = run_command(*c, Call{nullptr, "privacy_ip_check", args});
  return r.ok() ? r->dump() : "error: " + r.error().message();
}

}  // namespace

TEST(PrivacyIpCheck, AnswersTheAddressOrTheClientsWords) {
  rel::IpCheckServer svc;
  // The command takes no address as an argument. It reads this variable on each call, which is why
  // `none` and `bad` can redirect it further down.
  rel::EnvVar url("TAMBREL_IPCHECK_URL", svc.base());
  const std::string at = svc.base() + "/?format=json";
  // Other keys beside `ip` are ignored, but `ip` must be a string in an object. The status comes
  // before the body: the 503 carries a well-formed address and is still an error. The last body is
  // padded with 9 MiB.
  struct Case {
    int status;
    std::string body;
    std::string answer;
  } cases[] = {
      {200, R"({"ip":"203.0.113.7"})", R"("203.0.113.7")"},
      {200, R"({"country":"NL","ip":"2001:db8::1","org":"x"})", R"("2001:db8::1")"},
      {200, R"({"address":"203.0.113.7"})", "error: error decoding response body for url (" + at + ")"},
      {200, R"({"ip":7})", "error: error decoding response body for url (" + at + ")"},
      {200, R"(["203.0.113.7"])", "error: error decoding response body for url (" + at + ")"},
      {200, "<html>captive portal</html>", "error: error decoding response body for url (" + at + ")"},
      {503, R"({"ip":"203.0.113.7"})",
       "error: HTTP status server error (503 Service Unavailable) for url (" + at + ")"},
      {429, "", "error: HTTP status client error (429 Too Many Requests) for url (" + at + ")"},
      // An address answer is a few bytes: a well-formed one past the JSON answer limit is refused.
      {200, R"({"ip":"203.0.113.7","pad":")" + std::string(9 << 20, 'x') + R"("})",
       "error: answer too large"},
  };
  for (const auto& c : cases) {
    svc.answer(c.status, c.body);
    // The body is cut for the message because one case is over 9 MiB long.
    EXPECT_EQ(ip_check_answer(), c.answer) << c.status << " " << c.body.substr(0, 80);
  }
  // One that never ends stops at the limit too, holding little of it.
  svc.stream_forever();
  EXPECT_EQ(ip_check_answer(), "error: answer too large");
  rusage use{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &use), 0);
  // Linux gives `ru_maxrss` in KiB, so `200L << 10` is 200 MiB. It is the peak of the whole
  // process, not of this call alone.
  EXPECT_LT(use.ru_maxrss, 200L << 10) << "peak " << (use.ru_maxrss >> 10) << " MiB";
  svc.answer(200, R"({"ip":"203.0.113.7"})");
  EXPECT_EQ(ip_check_answer(), R"("203.0.113.7")");
  EXPECT_EQ(svc.targets().back(), "/?format=json");
  EXPECT_EQ(svc.user_agents().back(), "tambrel-privacy-check");

  rel::EnvVar none("TAMBREL_IPCHECK_URL", "http://127.0.0.1:1");
  EXPECT_EQ(ip_check_answer(), "error: error sending request for url (http://127.0.0.1:1/?format=json)");
  // The unclosed bracket fails before there is a URL to send to, so the message names none.
  rel::EnvVar bad("TAMBREL_IPCHECK_URL", "http://[not an address");
  EXPECT_EQ(ip_check_answer(), "error: builder error");
}

TEST(PrivacyIpCheck, AServiceThatNeverAnswersFailsAfterEightSeconds) {
  rel::IpCheckServer svc;
  svc.hang();
  const auto started = std::chrono::steady_clock::now();
  auto r = check_public_address(svc.base());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error sending request for url (" + svc.base() + "/?format=json)");
  // The lower bound shows that the call really waited; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 30s);
}

TEST(PrivacyIpCheck, TheServiceAddress) {
  ::unsetenv("TAMBREL_IPCHECK_URL");
  EXPECT_EQ(ipcheck_base_url(), "https://api.ipify.org");
  rel::EnvVar url("TAMBREL_IPCHECK_URL", "http://127.0.0.1:9/ip/");
  // The trailing slash is dropped, so adding "/?format=json" does not produce a double slash.
  EXPECT_EQ(ipcheck_base_url(), "http://127.0.0.1:9/ip");
}
