// The daemon's command line and configuration: reading slskd.yml and refusing what the real daemon
// refuses (exit 0, text on standard output).
#include "options.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "yaml.hpp"

namespace fs = std::filesystem;

namespace standin {

[[noreturn]] void startup_failure(const std::string& text) {
  std::cout << text << std::endl;
  std::exit(0);
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows the keys down and returns a pointer into j, so it lasts only as long as j stays
// unchanged. A missing key or a step through something that is no object gives nullptr, while a
// member holding JSON null gives a pointer to that null.
const json* at(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Yields an empty string for whatever is unset or not a string, so a JSON number or boolean reads
// as not given. yaml_unset() has to catch the null pointer from at(), since v is dereferenced
// right after it.
std::string text_at(const json& j, std::initializer_list<const char*> keys) {
  const json* v = at(j, keys);
  return standin::yaml_unset(v) || !v->is_string() ? std::string() : v->get<std::string>();
}

namespace {

// The daemon refuses traversing and dotted forms ("..", ".").
bool absolute_clean(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  // Compares whole path components, so "/a/..b" passes and "/a/../b" does not.
  for (const auto& part : fs::path(p))
    if (part == ".." || part == ".") return false;
  return true;
}

// The daemon's numbers are signed 32-bit: a text that is no such number fails its validation.
bool int32_text(const std::string& t, long long& out) {
  // Eleven characters fit "-2147483648", the longest value. Empty text must be refused here, as
  // strtoll would read it as 0. "10k" fails because end stops at the k, and "2147483648" fails by
  // the range.
  if (t.empty() || t.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(t.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && out >= INT32_MIN && out <= INT32_MAX;
}

}  // namespace

// The daemon's validation of what the program writes, with its refusals (exit 0, text on stdout).
Options read_options(const json& y, const std::string& app_dir, int port_arg, bool no_https_arg,
                     bool no_auth_arg) {
  Options o;
  o.app_dir = app_dir;
  // Problems are gathered and reported together at the end, so one failed start names them all.
  std::vector<std::string> errors;
  std::string port = text_at(y, {"web", "port"});
  // The command line wins over the file, and 0 stands for no argument. A port text such as "abc"
  // becomes 0 through atoi and is refused by the range check.
  o.port = port_arg ? port_arg : port.empty() ? 5030 : std::atoi(port.c_str());
  if (o.port <= 0 || o.port > 65535) errors.push_back("web.port: must be between 1 and 65535");
  std::string https = text_at(y, {"web", "https", "disabled"});
  if (!no_https_arg && https != "true" && https != "True")
    errors.push_back(
        "web.https.disabled: HTTPS would listen on [::]:5031 on every interface; the stand-in refuses it");
  o.auth_disabled = no_auth_arg || text_at(y, {"web", "authentication", "disabled"}) == "true";
  if (const json* keys = at(y, {"web", "authentication", "apikeys"}); keys && keys->is_object()) {
    // Each key's length is checked, but only the first acceptable one is kept.
    for (const auto& [name, k] : keys->items()) {
      std::string key = text_at(k, {"key"});
      if (key.size() < 16 || key.size() > 255)
        errors.push_back("web.authentication.api_keys." + name + ".key: must be 16 to 255 characters");
      else if (o.api_key.empty())
        o.api_key = key;
    }
  }
  for (const char* which : {"upload", "download"}) {
    std::string slots = text_at(y, {"transfers", which, "slots"});
    if (!slots.empty() && std::atoi(slots.c_str()) < 1)
      errors.push_back(std::string("transfers.") + which + ".slots: must be at least 1");
    else if (!slots.empty() && std::string(which) == "download")
      o.download_slots = std::atoi(slots.c_str());
    // Limits are checked and not stored: "2147483648" fails as no Int32, "0" as below 1.
    std::string limit = text_at(y, {"transfers", which, "speedlimit"});
    long long n = 0;
    if (!limit.empty() && !int32_text(limit, n))
      errors.push_back(std::string("transfers.") + which + ".speed_limit: '" + limit +
                       "' is not a valid value for Int32");
    else if (!limit.empty() && n < 1)
      errors.push_back(std::string("transfers.") + which + ".speed_limit: must be at least 1");
  }
  for (const char* which : {"downloads", "incomplete"}) {
    std::string d = text_at(y, {"directories", which});
    // The default lies under app_dir, so a relative app_dir fails the absolute-path check here as
    // well.
    if (d.empty()) d = (fs::path(app_dir) / which).string();
    if (!absolute_clean(d))
      errors.push_back(std::string("directories.") + which +
                       ": must be an absolute path without '.' or '..'");
    else if (!fs::is_directory(d) && std::string(which) != "downloads" && std::string(which) != "incomplete")
      errors.push_back(std::string("directories.") + which + ": does not exist");
    (std::string(which) == "downloads" ? o.downloads : o.incomplete) = d;
  }
  std::set<std::string> aliases, paths;
  if (const json* shares = at(y, {"shares", "directories"}); shares && shares->is_array()) {
    for (const auto& s : *shares) {
      std::string p = s.is_string() ? s.get<std::string>() : "";
      std::string alias;
      // "[Music]/srv/music" gives the alias Music and the path /srv/music. The prefix is cut
      // first, so a '!' is looked for after it.
      if (!p.empty() && p[0] == '[' && p.find(']') != std::string::npos) {
        alias = p.substr(1, p.find(']') - 1);
        p = p.substr(p.find(']') + 1);
      }
      std::string bare = !p.empty() && p[0] == '!' ? p.substr(1) : p;
      if (!absolute_clean(bare)) {
        errors.push_back("shares.directories: '" + p + "' is not an absolute path without '.' or '..' parts");
        continue;
      }
      if (alias.empty()) alias = fs::path(bare).filename().string();
      if (!paths.insert(bare).second) continue;  // an exact duplicate is dropped silently
      // p is not empty here, because absolute_clean() has accepted bare. An entry with '!' claims
      // no alias, so it cannot clash.
      if (p[0] != '!' && !aliases.insert(alias).second)
        errors.push_back("shares.directories: two shares with the alias '" + alias + "'");
      o.shares.push_back(p);
    }
  }
  if (const json* filters = at(y, {"shares", "filters"}); filters && filters->is_array())
    for (const auto& f : *filters)
      if (f.is_string()) {
        try {
          // Built only to see whether it throws; the text is what gets stored.
          std::regex check(f.get<std::string>());
          o.share_filters.push_back(f.get<std::string>());
        } catch (const std::regex_error&) {
          errors.push_back("shares.filters: '" + f.get<std::string>() +
                           "' is not a valid regular expression");
        }
      }
  o.username = text_at(y, {"soulseek", "username"});
  o.password = text_at(y, {"soulseek", "password"});
  // Missing credentials are recorded here and are no configuration error.
  o.credentials_ok = !o.username.empty() && !o.password.empty();
  if (const json* rooms = at(y, {"rooms"}); rooms && rooms->is_array())
    for (const auto& r : *rooms)
      if (r.is_string() && !r.get<std::string>().empty()) o.rooms.push_back(r.get<std::string>());
  if (!errors.empty()) {
    std::string text = "Invalid configuration:";
    for (const auto& e : errors) text += "\n  " + e;
    // Does not return, so the options reach the caller only when errors is empty.
    startup_failure(text);
  }
  return o;
}

}  // namespace standin
