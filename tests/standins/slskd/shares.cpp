// Shares: the configured share folders as the daemon lists them (an exclusion written "!path").
#include "daemon.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace standin {

std::string Daemon::new_share_id(const std::string& p) {
  return std::to_string(std::hash<std::string>()(p));
}

void Daemon::shares(const httplib::Request& req, httplib::Response& res) {
  const std::string& m = req.method;
  if (m == "GET") {
    json host = json::array();
    for (const auto& p : st_.opts.shares) {
      bool excluded = !p.empty() && p[0] == '!';
      std::string local = excluded ? p.substr(1) : p;
      host.push_back({{"id", new_share_id(local)},
                      {"alias", fs::path(local).filename().string()},
                      {"isExcluded", excluded},
                      {"localPath", local},
                      {"raw", p},
                      {"remotePath", fs::path(local).filename().string()}});
    }
    return send_json(res, 200, {{"host", host}});
  }
  if (m == "PUT") return send_empty(res, 200);
  if (m == "DELETE") return send_empty(res, 204);
  send_empty(res, 404);
}

}  // namespace standin
