// The release host and the public-address lookup as a process of their own, for tests that are not C++
// (the interface's browser tests): prints one JSON line with the addresses to set, then takes one JSON
// command per line on standard input and answers each with one line. Ends when its input closes.
//   {"op":"serve","path":"/…","file":"/local/file"} or {"op":"serve","path":"/…","body":"…"}
//   {"op":"status","path":"/…","status":503}
//   {"op":"ip","status":200,"body":"{\"ip\":\"…\"}"}
//   {"op":"requests"} → the release host's request paths; {"op":"ip_requests"} → the lookup's targets
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "release_standin.hpp"
#include "tbtest/line_commands.hpp"

namespace {

using Json = nlohmann::json;
namespace rel = tbtest::release;

Json run(rel::ReleaseServer& host, rel::IpCheckServer& ip, const Json& c) {
  const std::string op = c.value("op", "");
  if (op == "serve") {
    std::string body;
    if (c.contains("file")) {
      std::ifstream in(c.at("file").get<std::string>(), std::ios::binary);
      if (!in) return {{"ok", false}, {"error", "cannot read " + c.at("file").get<std::string>()}};
      body.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      body = c.value("body", "");
    }
    host.serve(c.at("path").get<std::string>(), std::move(body));
  } else if (op == "status") {
    host.answer_status(c.at("path").get<std::string>(), c.at("status").get<int>());
  } else if (op == "ip") {
    ip.answer(c.value("status", 200), c.value("body", ""));
  } else if (op == "requests") {
    return {{"ok", true}, {"value", host.requests()}};
  } else if (op == "ip_requests") {
    return {{"ok", true}, {"value", ip.targets()}};
  } else {
    return {{"ok", false}, {"error", "unknown op"}};
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  rel::ReleaseServer host;
  rel::IpCheckServer ip;
  Json env = Json::object();
  for (const char* n : rel::ReleasesUrl::kNames) env[n] = host.base();
  env["TAMBREL_IPCHECK_URL"] = ip.base();
  return tbtest::answer_line_commands(env, [&](const Json& c) { return run(host, ip, c); });
}
