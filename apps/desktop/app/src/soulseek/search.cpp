// The interactive network search. The daemon does the network work; we start the search under an id of
// our own, poll it until the daemon has saved its responses, and hand them to the interface as they came.
#include "tb/app/soulseek/search.hpp"

#include <atomic>
#include <memory>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/events.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/core/db/searches.hpp"

namespace tb::app {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The key's entry while its search runs. A later search under the same key replaces the entry; each
// search removes only the flag it put there, so the later one stays reachable by a cancel.
class CancelRegistration {
 public:
  CancelRegistration(AppState& st, std::string key)
      : st_(st), key_(std::move(key)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    st_.soulseek.search_cancels.lock()->insert_or_assign(key_, flag_);
  }
  ~CancelRegistration() {
    auto map = st_.soulseek.search_cancels.lock();
    auto it = map->find(key_);
    if (it != map->end() && it->second == flag_) map->erase(it);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  const std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  AppState& st_;
  std::string key_;
  Flag flag_;
};

Result<std::vector<slsk::SearchResult>> search_daemon(const slsk::SlskdClient& client,
                                                      const std::string& query, uint32_t limit,
                                                      const std::atomic<bool>* cancel,
                                                      slsk::SearchTiming timing,
                                                      const slsk::SearchProgress& progress = {}) {
  TB_TRY_ASSIGN(std::string id, slsk::new_search_id());
  TB_TRY(slsk::start_search(client, id, query, limit));
  return slsk::collect_search_responses(client, id, cancel, timing, progress);
}

Result<Json> slsk_search(shell::App& app, std::string query, uint32_t limit, std::optional<std::string> key) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_search"));
  return network_search(*st, query, limit, key);
}

Status slsk_search_cancel(shell::App& app, std::string key) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_search_cancel"));
  cancel_network_search(*st, key);
  return {};
}

}  // namespace

Json search_answer(const std::vector<slsk::SearchResult>& results) {
  // Keys appended in place: a search can answer tens of thousands of files.
  Json out = Json::array();
  auto& peers = out.get_ref<Json::array_t&>();
  peers.reserve(results.size());
  for (const auto& r : results) {
    Json files = Json::array();
    auto& fl = files.get_ref<Json::array_t&>();
    fl.reserve(r.files.size());
    for (const auto& f : r.files) {
      Json o = Json::object();
      auto& ko = o.get_ref<Json::object_t&>();
      ko.reserve(4);
      ko.emplace_back("filename", f.filename);
      ko.emplace_back("size", f.size);
      ko.emplace_back("bitrate", json::value(f.bit_rate));
      ko.emplace_back("length", json::value(f.length));
      fl.push_back(std::move(o));
    }
    Json p = Json::object();
    auto& kp = p.get_ref<Json::object_t&>();
    kp.reserve(4);
    kp.emplace_back("username", r.username);
    kp.emplace_back("upload_speed", r.upload_speed);
    kp.emplace_back("has_free_slot", r.has_free_upload_slot);
    kp.emplace_back("files", std::move(files));
    peers.push_back(std::move(p));
  }
  return out;
}

Result<Json> network_search(AppState& st, const std::string& query, uint32_t limit,
                            const std::optional<std::string>& key, slsk::SearchTiming timing) {
  TB_TRY_ASSIGN(slsk::SlskdClient client, require_slsk_client(st));
  Result<std::vector<slsk::SearchResult>> results = Error("");
  if (key) {
    CancelRegistration reg(st, *key);
    // The page shows how many peers have answered while the daemon gathers; a change only is pushed.
    uint64_t told = 0;
    auto progress = [&st, &key, &told](uint64_t responses, uint64_t files) {
      if (responses == told) return;
      told = responses;
      Json p = Json::object();
      p["files"] = files;
      p["responses"] = responses;
      p["searchKey"] = *key;
      st.wiring.emit(event::kSearchProgress, p);
    };
    results = search_daemon(client, query, limit, reg.flag(), timing, progress);
  } else {
    results = search_daemon(client, query, limit, nullptr, timing);
  }
  if (!results) return std::move(results).error();
  for (const auto& r : *results) mark_peer_seen(st, r.username);
  // The history is a convenience: a failure to write it does not fail the search.
  (void)db::record_search(*st.db.lock(), query);
  return search_answer(*results);
}

void cancel_network_search(AppState& st, const std::string& key) {
  auto map = st.soulseek.search_cancels.lock();
  if (auto it = map->find(key); it != map->end()) it->second->store(true);
}

std::span<const Command> soulseek_search_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_search>("slsk_search", Exec::Async, Owner::soulseek, Handle{}, Text{"query"},
                           Count{"limit"}, OptText{"searchKey"}),
      command<slsk_search_cancel>("slsk_search_cancel", Exec::Sync, Owner::soulseek, Handle{},
                                  Text{"searchKey"}),
  };
  return k;
}

}  // namespace tb::app
