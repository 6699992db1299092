// The web-service stand-ins as a process of their own, for tests that are not C++ (the interface's
// browser tests): prints one JSON line with the three addresses, then takes one JSON command per line on
// standard input and answers each with one line. Ends when its input closes.
#include <fstream>
#include <iterator>
#include <string>

#include "tbtest/line_commands.hpp"
#include "tbtest/web_standin.hpp"

namespace {

using tbtest::web::Fault;
using tbtest::web::Json;
using tbtest::web::Route;

std::optional<Route> route_of(const std::string& s) {
  if (s == "release_search") return Route::ReleaseSearch;
  if (s == "release_lookup") return Route::ReleaseLookup;
  if (s == "group_search") return Route::GroupSearch;
  if (s == "front_cover") return Route::FrontCover;
  if (s == "cover_image") return Route::CoverImage;
  if (s == "lyrics_search") return Route::LyricsSearch;
  return std::nullopt;
}

// Faults without a name here, such as Redirect or Huge, cannot be set by command and are answered
// as unknown.
std::optional<Fault> fault_of(const std::string& s) {
  if (s == "none") return Fault::None;
  if (s == "status503") return Fault::Status503;
  if (s == "status404") return Fault::Status404;
  if (s == "slow") return Fault::Slow;
  if (s == "close") return Fault::Close;
  return std::nullopt;
}

// The pointer leads into `svc` and is valid only as long as that lives.
tbtest::web::Standin* service(tbtest::web::Services& svc, const std::string& name) {
  if (name == "musicbrainz") return &svc.musicbrainz;
  if (name == "coverart") return &svc.coverart;
  if (name == "lrclib") return &svc.lrclib;
  return nullptr;
}

// A missing field makes at() throw; answer_line_commands turns that into an error answer, so the
// process goes on to the next command. Branches that fail return early, and the others share the
// final {"ok":true}.
Json run(tbtest::web::Services& svc, const Json& c) {
  const std::string op = c.value("op", "");
  if (op == "add_release") {
    svc.musicbrainz.add_release(c.at("release"));
  } else if (op == "add_cover") {
    // The bytes are read now, so the file may change or go once the command is answered. A
    // relative path counts from this process's working directory.
    std::ifstream in(c.at("file").get<std::string>(), std::ios::binary);
    if (!in) return {{"ok", false}, {"error", "cannot read the cover file"}};
    svc.coverart.add_cover(c.at("group").get<std::string>(),
                           std::string(std::istreambuf_iterator<char>(in), {}));
  } else if (op == "add_lyrics") {
    svc.lrclib.add_lyrics(c.at("record"));
  } else if (op == "set_fault") {
    auto* s = service(svc, c.value("service", ""));
    auto r = route_of(c.value("route", ""));
    auto f = fault_of(c.value("fault", ""));
    if (!s || !r || !f) return {{"ok", false}, {"error", "unknown service, route or fault"}};
    s->set_fault(*r, *f);
  } else if (op == "release_slow") {
    // The command names no service, so waiting answers are released on all three.
    svc.musicbrainz.release_slow();
    svc.coverart.release_slow();
    svc.lrclib.release_slow();
  } else if (op == "requests") {
    auto* s = service(svc, c.value("service", ""));
    if (!s) return {{"ok", false}, {"error", "unknown service"}};
    Json out = Json::array();
    // The prefix is matched against the path alone, but the value returned is the whole target
    // with its query.
    for (const auto& r : s->requests_to(c.value("prefix", "/"))) out.push_back(r.target);
    return {{"ok", true}, {"value", out}};
  } else {
    return {{"ok", false}, {"error", "unknown op"}};
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  // Construction returns with the servers running, so the addresses printed next can be used at
  // once. They stop when the input closes and main returns.
  tbtest::web::Services svc;
  Json env = Json::object();
  for (const auto& [k, v] : svc.env()) env[k] = v;
  return tbtest::answer_line_commands(env, [&](const Json& c) { return run(svc, c); });
}
