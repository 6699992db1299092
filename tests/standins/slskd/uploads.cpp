// Uploads: peers downloading the user's shared files, started by the scenario's `uploads`. From then on
// they move as transfers do (transfers.cpp), at the pace the downloading peer's scenario entry sets,
// can be cancelled like a download and end with an UploadFileComplete event.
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

}  // namespace standin
