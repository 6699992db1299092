#include "tb/app/session/event_stream.hpp"

#include <thread>
#include <vector>

#include "tb/app/session/chat_intake.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/events.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::chat";

}  // namespace

std::optional<slsk::SlskdClient> session_client(AppState& st, uint64_t session) {
  auto slot = st.sidecar.lock();
  if (!slot->has_value() || (*slot)->session != session) return std::nullopt;
  return (*slot)->client;
}

void event_stream_task(shell::App& app, uint64_t session) {
  if (auto st = try_state(app)) run_event_stream(*st, session);
}

void run_event_stream(AppState& st, uint64_t session, std::chrono::milliseconds interval) {
  HandledChat handled = HandledChat::load(st);
  for (;;) {
    std::this_thread::sleep_for(interval);
    auto client = session_client(st, session);
    if (!client) return;
    auto list = slsk::list_events(*client, 0, kEventPollLimit);
    if (!list) {
      log::warn(kLogTarget, "chat event poll failed: " + list.error().full());
      continue;
    }
    // The daemon lists newest first: handle from the end so the oldest goes first.
    std::vector<std::string> in_hand;
    in_hand.reserve(list->size());
    for (const auto& rec : *list) in_hand.push_back(rec.id);
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (handled.contains(it->id)) continue;
      handle_chat_event(st, *it, &handled, &*client);
      handled.note(st, it->id);
    }
    handled.prune(st, in_hand);
  }
}

}  // namespace tb::app
