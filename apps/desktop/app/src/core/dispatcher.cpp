// Name matching and running of table entries.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/events.hpp"
#include "tb/app/state.hpp"
#include "tb/base/log.hpp"
#include "tb/core/config/config.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/error.hpp"

namespace tb::app {

namespace {

constexpr std::size_t kMinName = 8, kMaxName = 26;

// Candidates per name length, built once from the table; a lookup only compares bytes.
struct Buckets {
  std::array<std::vector<const Command*>, kMaxName + 1> by_len;
  Buckets() {
    for (const Command& c : command_table()) {
      if (c.name.size() >= kMinName && c.name.size() <= kMaxName) by_len[c.name.size()].push_back(&c);
    }
  }
};

const Buckets& buckets() {
  static const Buckets b;
  return b;
}

}  // namespace

std::string_view owner_name(Owner o) noexcept {
  switch (o) {
    case Owner::core:
      return "core";
    case Owner::player:
      return "player";
    case Owner::library:
      return "library";
    case Owner::editing:
      return "editing";
    case Owner::playlists:
      return "playlists";
    case Owner::metadata:
      return "metadata";
    case Owner::daemon:
      return "daemon";
    case Owner::session:
      return "session";
    case Owner::soulseek:
      return "soulseek";
    case Owner::parties:
      return "parties";
    case Owner::lastfm:
      return "lastfm";
  }
  return "?";
}

const Command* find_command(std::string_view name) noexcept {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const Command* c : buckets().by_len[name.size()]) {
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::commands";

// "apiSecret" -> "api_secret": an argument's key as the settings write theirs.
std::string snake_case(std::string_view key) {
  std::string out;
  for (char ch : key) {
    if (ch >= 'A' && ch <= 'Z') {
      out += '_';
      out += static_cast<char>(ch - 'A' + 'a');
    } else {
      out += ch;
    }
  }
  return out;
}

// Argument keys whose values are credentials: those named as a setting kept as a secret is named
// ("password", "apiKey", "apiSecret", "sessionKey"). They never reach the log, even when a cause quotes
// them.
bool secret_key(std::string_view key) {
  static const std::vector<std::string> names = [] {
    config::AppConfig every;
    every.external_slskd.emplace();  // the optional section's settings count too
    std::vector<std::string> out;
    config::for_each_secret_setting(every,
                                    [&](std::string_view k, const std::string*) { out.emplace_back(k); });
    return out;
  }();
  const std::string snake = snake_case(key);
  return std::find(names.begin(), names.end(), snake) != names.end();
}

void mask(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

// The chain with every credential the call carries or the settings hold masked.
std::string without_secrets(std::string text, const Command& c, const Call& call) {
  if (call.args.is_object()) {
    for (const ParamSpec& p : c.params()) {
      if (p.role != ParamRole::Arg || !secret_key(p.key)) continue;
      auto it = call.args.find(p.key);
      if (it != call.args.end() && it->is_string()) mask(text, it->get_ref<const std::string&>());
    }
  }
  std::shared_ptr<AppState> st = call.state ? call.state : call.app ? try_state(*call.app) : nullptr;
  if (st) {
    auto cfg = st->config.lock();
    config::for_each_secret_setting(*cfg, [&](std::string_view, const std::string* v) {
      if (v) mask(text, *v);
    });
  }
  return text;
}

// The page gets the outermost text only; the whole chain goes to the log once, here.
void log_failure(const Command& c, const Call& call, const Error& e) noexcept {
  try {
    log::warn(kLogTarget, "command failed",
              {{"command", std::string(c.name)}, {"error", without_secrets(e.full(), c, call)}});
  } catch (...) {
  }
}

Result<Json> run_handler(const Command& c, const Call& call) noexcept {
  try {
    return c.handler(call, c.params());
  } catch (const std::exception& e) {
    return Error(std::string("internal error in command ") + std::string(c.name) + ": " + e.what());
  } catch (...) {
    return Error(std::string("internal error in command ") + std::string(c.name));
  }
}

}  // namespace

namespace {
// The commands that change a playlist, its entries or the list of playlists. An import counts even when
// it failed part-way: what it made before the failure stays.
bool changes_playlists(std::string_view name) {
  static constexpr std::string_view k[] = {
      "create_playlist",       "rename_playlist",      "delete_playlist",   "append_to_playlist",
      "bulk_add_to_playlist",  "remove_from_playlist", "move_in_playlist",  "create_smart_playlist",
      "update_smart_playlist", "import_playlist_m3u",  "import_itunes_xml", "bulk_delete_from_library",
      "remove_folder_tracks"};
  return std::find(std::begin(k), std::end(k), name) != std::end(k);
}
}  // namespace

std::string plain_daemon_failure(const Error& e) {
  const std::string& text = e.message();
  if (!slsk::error_kind(e) || text.find("(http://") == std::string::npos) return text;
  // The daemon's address and the transport's own words are for the log; the page says what happened.
  if (text.find("error decoding response body") != std::string::npos)
    return "the Soulseek daemon gave an answer that could not be read";
  if (slsk::error_kind(e) == slsk::ErrorKind::Http)
    return slsk::error_transport(e) == http::FailureKind::Timeout
               ? "the Soulseek daemon did not answer in time"
               : "the Soulseek daemon could not be reached";
  return text.substr(0, text.find(" (http://"));
}

Result<Json> run_command(const Command& c, const Call& call) noexcept {
  Result<Json> r = run_handler(c, call);
  if (!r) log_failure(c, call, r.error());
  // Every open page follows, not only the one that asked.
  if (call.app && changes_playlists(c.name) && (r || c.name.rfind("import_", 0) == 0))
    (void)emit(*call.app, event::kPlaylistsChanged);
  if (!r) {
    try {
      if (std::string plain = plain_daemon_failure(r.error()); plain != r.error().message())
        return Error(std::move(plain));
    } catch (...) {
    }
  }
  return r;
}

namespace {
Error state_missing(std::string_view name) {
  return Error(
      args::invalid_args_text(name, "state",
                              "the application state is not registered yet (parameter `state` of command `" +
                                  std::string(name) + "`)"));
}
}  // namespace

Result<std::shared_ptr<AppState>> lookup_state(const Call& c) {
  std::shared_ptr<AppState> st = c.state ? c.state : c.app ? try_state(*c.app) : nullptr;
  if (!st) return state_missing(c.name);
  return st;
}

Result<std::shared_ptr<AppState>> require_state(shell::App& app, std::string_view command_name) {
  std::shared_ptr<AppState> st = try_state(app);
  if (!st) return state_missing(command_name);
  return st;
}

std::shared_ptr<AppState> try_state(shell::App& app) {
  return app.try_state<AppState>();
}

}  // namespace tb::app
