// Uploads: peers downloading the user's shared files. The scenario's `uploads` start them; each moves
// at its own speed (none: it holds), can be cancelled like a download, and ends with an
// UploadFileComplete event. The REST paths are the transfers' (transfers.cpp).
#include <algorithm>

#include "daemon.hpp"

namespace standin {

void State::tick_uploads() {
  const json& ups = sc("uploads");
  if (!ups.is_array()) return;
  const long elapsed = ms_since(started);
  for (size_t i = 0; i < ups.size(); ++i) {
    const json& u = ups[i];
    if (!u.is_object() || delivered_.count(200000 + i) || elapsed < u.value("after_ms", 0)) continue;
    delivered_.insert(200000 + i);
    Transfer t;
    t.id = new_guid();
    t.direction = "Upload";
    t.username = u.value("username", "");
    t.filename = u.value("filename", "");
    t.size = u.value("size", std::uint64_t{0});
    t.state = u.value("state", "InProgress");
    t.requested_at = now_iso();
    t.enqueued_at = t.requested_at;
    if (u.contains("place_in_queue")) t.place_in_queue = u["place_in_queue"].get<int>();
    if (t.state == "InProgress") t.started_at = t.requested_at;
    transfers.push_back(std::move(t));
    dirty = true;
  }
}

void State::tick_upload(Transfer& t) {
  if (t.state.rfind("Completed", 0) == 0) return;
  if (t.cancel) {
    t.state = "Completed, Cancelled";
    t.ended_at = now_iso();
    t.place_in_queue.reset();
    dirty = true;
    return;
  }
  if (t.state != "InProgress") return;
  std::uint64_t step = 0;
  for (const auto& u : sc("uploads").is_array() ? sc("uploads") : json::array())
    if (u.value("filename", "") == t.filename && u.value("username", "") == t.username)
      step = u.value("speed", std::uint64_t{0});
  if (step == 0) return;
  t.bytes = std::min(t.size, t.bytes + step);
  t.average_speed = static_cast<double>(step) * 1000.0 / tick_ms();
  dirty = true;
  if (t.bytes >= t.size) {
    t.state = "Completed, Succeeded";
    t.ended_at = now_iso();
    add_event("UploadFileComplete", {{"version", 0}, {"transfer", transfer_json(t)}});
  }
}

}  // namespace standin
