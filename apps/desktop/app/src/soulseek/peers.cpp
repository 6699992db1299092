// Peer presence for the interface: which of the peers it shows were seen lately. The network has no
// presence feed for us; a peer counts as online for five minutes after it last answered a search, a
// browse or showed up in the download list (mark_peer_seen).
#include "tb/app/soulseek/peers.hpp"
#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/soulseek/frame.hpp"

namespace tb::app {

Json peer_statuses_at(const std::unordered_map<std::string, uint64_t>& seen, std::vector<std::string> names,
                      uint64_t now) {
  Json out = Json::array();
  for (auto& name : names) {
    auto it = seen.find(name);
    const uint64_t stamp = it == seen.end() ? 0 : it->second;
    const uint64_t age = stamp > now ? 0 : now - stamp;  // a clock set back counts as just seen
    Json s = Json::object();                             // keys in byte order
    s["last_seen_ms"] = stamp == 0 ? Json(nullptr) : Json(age);
    s["online"] = age < kPeerOnlineMs;
    s["username"] = std::move(name);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

Json slsk_peer_statuses(AppState& st, std::vector<std::string> usernames) {
  const uint64_t now = unix_ms_now();  // one "now" for the whole list, read before the lock
  return peer_statuses_at(*st.soulseek.peer_seen.lock(), std::move(usernames), now);
}

}  // namespace

std::span<const Command> soulseek_peers_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_peer_statuses>("slsk_peer_statuses", Exec::Sync, Owner::soulseek, State{},
                                  TextList{"usernames"}),
  };
  return k;
}

}  // namespace tb::app
