// The event feed: newest first, paged by offset and limit, with the total in X-Total-Count.
#include "daemon.hpp"

namespace standin {

void Daemon::events(const httplib::Request& req, httplib::Response& res) {
  // atol turns text that is no number into 0, so a bad offset reads from the newest event while a
  // bad limit is refused with 400.
  long offset = req.has_param("offset") ? std::atol(req.get_param_value("offset").c_str()) : 0;
  long limit = req.has_param("limit") ? std::atol(req.get_param_value("limit").c_str()) : 100;
  if (offset < 0 || limit <= 0) return send_text(res, 400, "offset must be 0 or more and limit above 0");
  json out = json::array();
  const long n = static_cast<long>(st_.events.size());
  // Events are stored oldest first. With 5 events, offset 1 and limit 2 this visits indexes 3 and
  // 2; an offset past the end gives an empty array.
  for (long i = n - 1 - offset; i >= 0 && static_cast<long>(out.size()) < limit; --i) {
    const auto& e = st_.events[static_cast<size_t>(i)];
    out.push_back({{"timestamp", e.timestamp}, {"type", e.type}, {"data", e.data}, {"id", e.id}});
  }
  res.set_header("X-Total-Count", std::to_string(n));
  send_json(res, 200, out);
}

void State::add_event(const std::string& type, const json& data) {
  // The data is stored as JSON text, so the feed shows it as a string inside the event.
  events.push_back({new_guid(), now_iso(), type, data.dump()});
  dirty = true;
}

}  // namespace standin
