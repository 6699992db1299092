#include "tb/app/session/event_stream.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tb/app/session/chat_intake.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/events.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::chat";
// The places of skipped events remembered, so each is logged once (a bound, not a need).
constexpr size_t kSkippedKept = 400;
// So many unreadable events in a row are no stranger's message but a daemon (or whatever answers on its
// port) that answers nothing readable: the round fails instead of walking on for ever.
constexpr uint64_t kUnreadableInARow = 200;

// The daemon's DownloadFileComplete event names where it put the finished file: the download history
// links the transfer to that file, never to another of the same name.
void note_download_complete(AppState& st, const slsk::EventRecord& rec) {
  auto done = slsk::read_download_complete_event(rec.data);
  if (!done) {
    log::warn(kLogTarget, "a download's completion event could not be read: " + done.error().full());
    return;
  }
  auto conn = st.db.lock();
  if (auto r = db::note_download_file(*conn, done->transfer_id, done->local_filename); !r)
    log::warn(kLogTarget, "noting a downloaded file failed: " + r.error().full());
}

}  // namespace

EventWalker::EventWalker(const slsk::SlskdClient& client, const HandledChat& handled, EventWalkMemory& memory)
    : client_(client), handled_(handled), memory_(memory) {}

bool EventWalker::nothing_new() const {
  if (memory_.top_unreadable == 0 || !memory_.top_total) return false;
  std::optional<uint64_t> total;
  auto page = slsk::list_events(client_, memory_.top_unreadable, 1, &total);
  return page && total == memory_.top_total && !page->empty() && handled_.contains(page->front().id);
}

void EventWalker::remember_top(uint64_t count, const std::string& below, std::optional<uint64_t> total) {
  // The count was read while the list moved on: it holds only when each of the `count` events above
  // `below` fails now, within one unchanged total.
  if (!total) return;
  for (uint64_t i = 0; i < count; ++i) {
    auto page = slsk::list_events(client_, i, 1);
    if (page || !slsk::unreadable_events(page.error())) return;
  }
  std::optional<uint64_t> after;
  auto page = slsk::list_events(client_, count, 1, &after);
  if (!page || after != total || page->empty() || page->front().id != below) return;
  memory_.top_unreadable = count;
  memory_.top_total = total;
}

Result<std::vector<slsk::EventRecord>> EventWalker::walk() {
  std::vector<slsk::EventRecord> fresh;
  // An event the program cannot read that is still the newest: while the count of events stays as it
  // was, one small read past it shows that nothing came, without asking for it again.
  if (nothing_new()) return fresh;
  memory_.top_unreadable = 0;
  memory_.top_total.reset();
  std::unordered_set<std::string> taken;  // the list moves on while it is read: a page may repeat one
  uint64_t offset = 0, singles_until = 0;
  uint32_t limit = 1;
  uint64_t unreadable = 0;  // unreadable events met since the last one read
  std::string unreadable_cause;
  bool at_top = true;  // nothing read yet in this walk
  struct Top {
    uint64_t count = 0;
    std::string below;
    std::optional<uint64_t> total;
  } top;
  // Unreadable events just newer than `below` (an event's id, or "" for the list's end): skipped, and
  // logged the first time they are met there.
  auto settle = [&](const std::string& below, const std::optional<uint64_t>& total) {
    if (unreadable == 0) return;
    if (memory_.skipped_above.size() >= kSkippedKept) memory_.skipped_above.clear();
    if (memory_.skipped_above.insert(below).second)
      log::warn(kLogTarget, "skipped " + std::to_string(unreadable) +
                                " daemon event(s) that could not be read: " + unreadable_cause);
    if (at_top && !below.empty()) top = {unreadable, below, total};
    unreadable = 0;
  };
  auto done = [&]() -> Result<std::vector<slsk::EventRecord>> {
    if (top.count > 0) remember_top(top.count, top.below, top.total);
    return std::move(fresh);
  };
  for (;;) {
    std::optional<uint64_t> total;
    auto page = slsk::list_events(client_, offset, limit, &total);
    if (!page) {
      if (!slsk::unreadable_events(page.error())) return std::move(page).error();
      if (limit > 1) {
        // Somewhere in this page: its events one at a time, so the others are not held back.
        singles_until = offset + limit;
        limit = 1;
        continue;
      }
      if (++unreadable > kUnreadableInARow) return std::move(page).error();
      unreadable_cause = page.error().full();
      ++offset;
      continue;
    }
    if (page->empty()) {
      settle("", total);
      return done();
    }
    for (auto& rec : *page) {
      settle(rec.id, total);
      at_top = false;
      if (handled_.contains(rec.id)) return done();  // everything older was handled before
      if (taken.insert(rec.id).second) fresh.push_back(std::move(rec));
    }
    offset += page->size();
    if (page->size() < limit) return done();  // the list's end
    limit = offset < singles_until ? 1 : std::min(limit * 2, kEventPollLimit);
  }
}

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
  EventWalkMemory memory;
  for (;;) {
    std::this_thread::sleep_for(interval);
    auto client = session_client(st, session);
    if (!client) return;
    // Back to the last event handled, however many came since: a busy room writes more than a page
    // between two rounds, and a completion among them must not be missed. A round that fails part way
    // handles nothing: the next one reads it all again.
    auto list = EventWalker(*client, handled, memory).walk();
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
      if (it->type == "DownloadFileComplete")
        note_download_complete(st, *it);
      else
        handle_chat_event(st, *it, &handled, &*client);
      handled.note(st, it->id);
    }
    handled.prune(st, in_hand);
  }
}

}  // namespace tb::app
