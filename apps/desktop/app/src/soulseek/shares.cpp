/*
 * Builds two share listings as JSON: a peer's, fetched through the daemon and rebuilt from the
 * fields that pass the checks, and our own, walked from disk. For our own, each share folder gets
 * a recursive walk whose shared state carries the kept-out folders and the chain of folders being
 * walked. Limits on depth and on entries per folder bound that walk. Both listings use the same
 * nesting of directories and files, but ours nests folders inside folders while the peer's is one
 * flat list of them.
 */
#include "tb/app/soulseek/shares.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/session/lifecycle.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/base/path_within.hpp"
#include "tb/base/utf8.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/users.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kUnreadableListing = "the peer's share listing could not be read: ";

// Takes a whole number from 0 to max, however the JSON holds it; a negative number, a fraction, a
// string or a larger value gives nullopt. With a max of 4294967295, 320 passes, while -1 and
// 4294967296 do not.
std::optional<uint64_t> whole_number(const Json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Json> read_browse_listing(const Json& answer) {
  if (!answer.is_object()) return Error(std::string(kUnreadableListing) + "the answer is not an object");
  auto dirs = answer.find("directories");
  if (dirs == answer.end() || !dirs->is_array())
    return Error(std::string(kUnreadableListing) + "it has no list of folders");
  Json out_dirs = Json::array();
  auto& od = out_dirs.get_ref<Json::array_t&>();
  od.reserve(dirs->size());
  // A malformed folder or file is skipped, so one bad entry does not cost the rest of the listing.
  for (const Json& d : *dirs) {
    if (!d.is_object()) continue;
    auto name = d.find("name");
    if (name == d.end() || !name->is_string()) continue;
    Json files = Json::array();
    // A folder without a list of files is kept, with an empty one.
    if (auto fl = d.find("files"); fl != d.end() && fl->is_array()) {
      auto& of = files.get_ref<Json::array_t&>();
      of.reserve(fl->size());
      for (const Json& f : *fl) {
        if (!f.is_object()) continue;
        auto fname = f.find("filename");
        auto fsize = f.find("size");
        if (fname == f.end() || !fname->is_string() || fname->get_ref<const std::string&>().empty()) continue;
        if (fsize == f.end()) continue;
        // Bounded by the signed maximum, so the size also fits an int64_t.
        auto size = whole_number(*fsize, std::numeric_limits<int64_t>::max());
        if (!size) continue;
        Json o = Json::object();
        auto& ko = o.get_ref<Json::object_t&>();
        ko.emplace_back("filename", *fname);
        ko.emplace_back("size", *size);
        // These two are optional: a missing or unusable value drops the key, not the file.
        for (const char* k : {"bitRate", "length"})
          if (auto v = f.find(k); v != f.end())
            if (auto n = whole_number(*v, std::numeric_limits<uint32_t>::max())) ko.emplace_back(k, *n);
        of.push_back(std::move(o));
      }
    }
    Json o = Json::object();
    auto& ko = o.get_ref<Json::object_t&>();
    ko.emplace_back("name", *name);
    ko.emplace_back("files", std::move(files));
    od.push_back(std::move(o));
  }
  Json out = Json::object();
  out["directories"] = std::move(out_dirs);
  return out;
}

Result<Json> browse_user(AppState& st, const std::string& username) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  Result<Json> listing = Error("");
  {
    // The parsed answer dies with this block, so its memory is already free when malloc_trim runs.
    TB_TRY_ASSIGN(Json answer, slsk::browse_user(client, username));
    listing = read_browse_listing(answer);
  }
  // A large share's answer is tens of megabytes of tree: what it held goes back to the system now.
  malloc_trim(0);
  if (!listing) return listing;
  // Reached only with a readable listing; a failed browse leaves the peer's last stamp as it was.
  mark_peer_seen(st, username);
  return listing;
}

namespace {

// File names on Linux are plain bytes while JSON text must be UTF-8, so a name that is not valid
// becomes "?".
std::string shown_name(std::string_view name) {
  if (name.empty() || !utf8::valid(name)) return "?";
  return std::string(name);
}

// The path's last component ("/music/a/" gives "a"); "?" for the root.
std::string folder_name(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "?";
  const auto cut = p.rfind('/');
  return shown_name(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// An inode number is unique only within its filesystem, so the device is needed to identify a
// folder.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

Json empty_node(std::string name) {
  Json node = Json::object();
  node["directories"] = Json::array();
  node["files"] = Json::array();
  node["name"] = std::move(name);
  return node;
}

struct Walk {
  const slsk::KeptOut& kept;
  // The folders from the share folder down to this one, so a link back into one of them is seen for the
  // loop it is.
  std::vector<FolderId> inside;
};

// `resolved`: the folder's path with its links resolved, so that nothing of the program's own folders
// is listed however the share reaches it.
Json walk(const std::string& path, const std::filesystem::path& resolved, uint32_t depth, Walk& w) {
  // Made before the checks: a folder that is too deep, kept out or cannot be opened still appears,
  // with empty lists.
  Json node = empty_node(folder_name(path));
  if (depth >= kShareDepthLimit || w.kept.holds(resolved)) return node;
  DIR* dir = opendir(path.c_str());
  if (!dir) return node;
  // True when one of the program's own folders lies at or below this one; otherwise plain entries
  // can skip the check against them.
  bool near = false;
  for (const auto& f : w.kept.folders()) near = near || tb::fs::text_at_or_under(f, resolved);
  std::vector<FolderId>& inside = w.inside;
  // One id is pushed even if fstat fails, because the end of the function pops one
  // unconditionally.
  struct stat self {};
  if (fstat(dirfd(dir), &self) == 0)
    inside.push_back({self.st_dev, self.st_ino});
  else
    inside.push_back({0, 0});
  Json& dirs = node["directories"];
  Json& files = node["files"];
  uint32_t taken = 0;
  // The limit is per folder. Hidden and kept-out entries do not count towards it, but a broken
  // link or a loop does.
  while (taken < kShareFolderEntries) {
    const dirent* e = readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.') continue;  // hidden files and folders are never shared
    std::string sub = path;
    if (sub.empty() || sub.back() != '/') sub += '/';
    sub += name;
    struct stat lst {};
    // Some filesystems give no entry type; a stat that does not follow links settles those.
    const bool link =
        e->d_type == DT_LNK ||
        (e->d_type == DT_UNKNOWN && fstatat(dirfd(dir), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(lst.st_mode));
    // A plain entry of a folder that holds none of the program's folders is none of them either.
    std::filesystem::path at;
    if (link || near) {
      // A link may lead anywhere and must be resolved; a plain entry just extends the path already
      // resolved.
      at = link ? slsk::KeptOut::resolve(sub) : resolved / std::string(name);
      if (w.kept.holds(at)) continue;  // the program's own files are never listed
    }
    ++taken;
    struct stat st {};
    // This stat follows links, so a linked folder is walked and a linked file shows its target's
    // size.
    if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0) continue;  // a broken link
    if (S_ISDIR(st.st_mode)) {
      if (at.empty()) at = resolved / std::string(name);
      const FolderId id{st.st_dev, st.st_ino};
      bool loop = false;
      // If /music/a/back links to /music, that id is already in the chain and the link is skipped.
      // A link to a sibling folder is not in the chain, so that folder is listed again under the
      // link's name.
      for (const auto& f : inside) loop = loop || f == id;
      if (loop) continue;
      dirs.push_back(walk(sub, at, depth + 1, w));
    } else {
      Json file = Json::object();
      file["filename"] = shown_name(name);
      file["size"] = static_cast<uint64_t>(st.st_size);
      files.push_back(std::move(file));
    }
  }
  // Closed only after the subfolders are done, so the walk holds one open directory per level.
  closedir(dir);
  inside.pop_back();
  return node;
}

}  // namespace

Json share_folder_tree(const std::filesystem::path& folder, uint32_t depth, const slsk::KeptOut& kept) {
  Walk w{kept, {}};
  return walk(folder.string(), slsk::KeptOut::resolve(folder), depth, w);
}

Json own_shares(AppState& st) {
  // A copy, so a settings change during the walk cannot alter the list of folders being walked.
  const AppConfig cfg = st.config.copy();
  const slsk::KeptOut kept = kept_out(cfg);
  Json dirs = Json::array();
  for (const auto& f : cfg.soulseek.share_folders) dirs.push_back(share_folder_tree(f, 0, kept));
  Json out = Json::object();
  out["directories"] = std::move(dirs);
  out["files"] = Json::array();
  return out;
}

namespace {

Result<Json> slsk_browse(shell::App& app, std::string username) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_browse"));
  return browse_user(*st, username);
}

// The disk walk runs on the runtime, not on a command thread.
Result<Json> my_shares(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "my_shares"));
  Json out;
  app.block_on([&] { out = own_shares(*st); });
  return out;
}

}  // namespace

std::span<const Command> soulseek_shares_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_browse>("slsk_browse", Exec::Async, Owner::soulseek, Handle{}, Text{"username"}),
      command<my_shares>("my_shares", Exec::Sync, Owner::soulseek, Handle{}),
  };
  return k;
}

}  // namespace tb::app
