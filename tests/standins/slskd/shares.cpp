// Shares: the configured share folders as the daemon lists them (an exclusion written "!path"), and the
// files it would offer from them.
#include <sys/stat.h>
#include <regex>

#include <filesystem>
#include <set>

#include "daemon.hpp"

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

namespace {

// Whether `p` is `folder` or lies inside it, compared part by part as written (the daemon matches an
// exclusion against the paths it walks, not against resolved ones).
bool under(const fs::path& p, const fs::path& folder) {
  auto it = p.begin();
  for (const auto& part : folder) {
    if (part.empty()) break;
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// The files below `dir`, following links to folders and files as the daemon's scan does; each folder once.
void offered(const fs::path& dir, const std::vector<fs::path>& excluded,
             const std::vector<std::regex>& filters, std::set<std::pair<dev_t, ino_t>>& seen, json& out) {
  struct stat self {};
  if (::stat(dir.c_str(), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    bool skip = false;
    for (const auto& x : excluded) skip = skip || under(p, x);
    if (skip) continue;
    std::error_code sec;
    if (fs::is_directory(p, sec)) {
      offered(p, excluded, filters, seen, out);
    } else if (fs::is_regular_file(p, sec)) {
      // The share filters are matched against the file's whole path, as the daemon's scan does.
      bool filtered = false;
      for (const auto& f : filters) filtered = filtered || std::regex_search(p.string(), f);
      if (!filtered) out.push_back(p.string());
    }
  }
}

}  // namespace

json Daemon::shared_files() {
  std::vector<fs::path> excluded;
  for (const auto& p : st_.opts.shares)
    if (!p.empty() && p[0] == '!') excluded.emplace_back(p.substr(1));
  std::vector<std::regex> filters;
  for (const auto& f : st_.opts.share_filters) filters.emplace_back(f);
  json out = json::array();
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& p : st_.opts.shares) {
    if (p.empty() || p[0] == '!') continue;
    bool skip = false;
    for (const auto& x : excluded) skip = skip || under(p, x);
    if (!skip) offered(p, excluded, filters, seen, out);
  }
  return out;
}

}  // namespace standin
