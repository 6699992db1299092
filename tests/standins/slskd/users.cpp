// Other users: status, info, endpoint, and browsing a peer's shared files (flat list of folders).
#include "daemon.hpp"

namespace standin {

// The caller must have split the path into at least three parts, since s[1] and s[2] are read
// without a length check. A known word asked with the wrong method matches no branch and ends at
// the closing 404.
void Daemon::users(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& s) {
  const std::string& u = s[1];
  const std::string& what = s[2];
  const json& p = st_.peer(u);
  if (what == "status" && req.method == "GET")
    return send_json(res, 200,
                     {{"isPrivileged", false}, {"presence", st_.peer_online(u) ? "Online" : "Offline"}});
  // Status is answered above this line, so an offline peer still gets a 200 saying "Offline",
  // while its other requests stop here.
  if (!st_.peer_online(u)) return send_text(res, 404, "User " + u + " appears to be offline");
  if (what == "info" && req.method == "GET")
    return send_json(res, 200,
                     {{"description", p.value("description", "")},
                      {"hasFreeUploadSlot", p.value("free_slot", true)},
                      {"hasPicture", false},
                      {"queueLength", p.value("queue_length", 0)},
                      {"uploadSlots", p.value("upload_slots", 1)}});
  if (what == "endpoint" && req.method == "GET") return send_json(res, 200, "127.0.0.1:50300");
  if ((what == "browse" && req.method == "GET") || (what == "directory" && req.method == "POST")) {
    // A flat list of folders: `name` is the full remote path, each file only its leaf.
    std::string only;
    // With exceptions turned off, a body that is not JSON parses to a value that is no object, so
    // `only` stays empty and no folder is filtered out.
    if (what == "directory") {
      json b = json::parse(req.body, nullptr, false);
      only = b.is_object() ? b.value("directory", "") : "";
    }
    // Keeps folders in the order their first file appears, because the map alone would sort them
    // by name.
    std::vector<std::string> order;
    std::map<std::string, json> dirs;
    for (const auto& f : p.value("files", json::array())) {
      std::string fn = f.value("filename", "");
      // `Music\Album\01.flac` gives the folder `Music\Album` and the leaf `01.flac`; a name
      // without a backslash goes whole into the folder "".
      auto cut = fn.find_last_of('\\');
      std::string dir = cut == std::string::npos ? "" : fn.substr(0, cut);
      if (!only.empty() && dir != only) continue;
      if (!dirs.count(dir)) order.push_back(dir), dirs[dir] = json::array();
      json file = {{"code", 1},
                   {"filename", cut == std::string::npos ? fn : fn.substr(cut + 1)},
                   {"size", f.value("size", 0)},
                   {"attributeCount", 0},
                   {"attributes", json::array()}};
      for (const char* k : {"bitRate", "bitDepth", "length", "sampleRate"})
        if (f.contains(k)) file[k] = f[k];
      dirs[dir].push_back(file);
    }
    json list = json::array();
    for (const auto& d : order)
      list.push_back({{"name", d}, {"fileCount", dirs[d].size()}, {"files", dirs[d]}});
    // The same list goes out bare for a directory request and wrapped with its counts for a
    // browse.
    if (what == "directory") return send_json(res, 200, list);
    return send_json(res, 200,
                     {{"directories", list},
                      {"directoryCount", list.size()},
                      {"lockedDirectories", json::array()},
                      {"lockedDirectoryCount", 0}});
  }
  send_empty(res, 404);
}

}  // namespace standin
