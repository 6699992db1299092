// Name matching and running of table entries.
#include <array>
#include <cstring>
#include <exception>

#include "tb/app/command.hpp"
#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"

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

const Command* find_command(std::string_view name) noexcept {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const Command* c : buckets().by_len[name.size()]) {
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
  }
  return nullptr;
}

Result<Json> run_command(const Command& c, const Call& call) noexcept {
  try {
    return c.handler(call, c.params());
  } catch (const std::exception& e) {
    return Error(std::string("internal error in command ") + std::string(c.name) + ": " + e.what());
  } catch (...) {
    return Error(std::string("internal error in command ") + std::string(c.name));
  }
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
