// Answers and path handling shared by every topic's routes.
#include "daemon.hpp"

namespace standin {

// Path segments after the prefix, each decoded once from the raw target ('+' stays '+').
std::vector<std::string> segments(const std::string& raw_path) {
  std::vector<std::string> out;
  std::string cur;
  // Runs one step past the end so that the last segment is stored too. Splitting comes before
  // decoding, which keeps an encoded slash inside its segment: "a%2Fb/c" gives "a/b" and "c".
  // Empty segments from doubled or trailing slashes are dropped.
  for (size_t i = 0; i <= raw_path.size(); ++i) {
    if (i == raw_path.size() || raw_path[i] == '/') {
      if (!cur.empty()) out.push_back(httplib::detail::decode_url(cur, false));
      cur.clear();
    } else {
      cur += raw_path[i];
    }
  }
  return out;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_empty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void send_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool query_true(const httplib::Request& req, const char* key) {
  return req.has_param(key) && (req.get_param_value(key) == "true" || req.get_param_value(key) == "True");
}

std::optional<std::string> json_string_body(const httplib::Request& req) {
  json b = json::parse(req.body, nullptr, false);
  // Text that does not parse gives a discarded value, which is no string either. A body of two
  // quotes yields an empty string, not nothing, so callers test for that themselves.
  if (!b.is_string()) return std::nullopt;
  return b.get<std::string>();
}

}  // namespace standin
