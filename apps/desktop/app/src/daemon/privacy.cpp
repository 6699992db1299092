// The public-address check command.
#include <cstdlib>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/daemon/ip_check.hpp"
#include "tb/base/http_get.hpp"
#include "tb/base/json.hpp"

namespace tb::app {

std::string ipcheck_base_url() {
  const char* v = std::getenv("TAMBREL_IPCHECK_URL");
  // A variable that is set but empty counts as unset.
  std::string s = v && *v ? v : "https://api.ipify.org";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Returns the answer's "ip" text as it came, without checking that it is an address. Statuses 400
// to 599 fail with the status text; any other goes on to the parser, so a 204 with an empty body
// ends as undecodable.
Result<std::string> check_public_address(std::string_view base_url, std::chrono::milliseconds limit) {
  const std::string url = std::string(base_url) + "/?format=json";
  http::GetOptions opts;
  opts.headers.push_back({"User-Agent", "tambrel-privacy-check"});
  opts.timeout = limit;
  opts.connect_timeout = limit;
  opts.max_body = http::kJsonAnswerLimit;
  auto got = http::http_get(url, opts);
  const std::string undecodable = std::string(http::kDecodeErrorText) + " for url (" + url + ")";
  if (!got) {
    // A body cut short cannot be decoded either; one over the limit and every other failure keep the
    // client's own words.
    const auto& f = got.failure();
    if (f.kind == http::GetFailureKind::Body && f.detail.kind != http::FailureKind::TooLarge)
      return Error(undecodable);
    return Error(f.text());
  }
  if (got->status >= 400 && got->status <= 599) return Error(http::status_error_text(got->status, got->url));
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  const Json j = Json::parse(got->body, nullptr, false);
  if (!j.is_object()) return Error(undecodable);
  const auto ip = j.find("ip");
  if (ip == j.end() || !ip->is_string()) return Error(undecodable);
  return ip->get<std::string>();
}

namespace {

Result<std::string> privacy_ip_check() {
  return check_public_address(ipcheck_base_url());
}

}  // namespace

std::span<const Command> daemon_privacy_commands() {
  using namespace cmd;
  // Async, so waiting for the network does not hold up the thread that delivers commands. Static,
  // because the returned span only points into the array.
  static const Command k[] = {
      command<privacy_ip_check>("privacy_ip_check", Exec::Async, Owner::daemon),
  };
  return k;
}

}  // namespace tb::app
