// The placement rules of the daemon's folders and the folders the library scan passes by.
#include "tb/app/session/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tb/app/library_scan.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/path_within.hpp"
#include "tb/core/config/config.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies inside it, as written or once links are resolved.
bool within(const fs::path& inner, const fs::path& outer) {
  return tb::fs::text_at_or_under(inner, outer) || tb::fs::resolved_at_or_under(inner, outer);
}

// Containment both ways means one folder, so a link and its target count as the same.
bool same(const fs::path& a, const fs::path& b) {
  return within(a, b) && within(b, a);
}

constexpr std::string_view kChooseDownload = ": choose another \"Download folder\" in the Soulseek settings";
constexpr std::string_view kChooseIncomplete =
    ": choose an incomplete folder apart from the download and music folders";

// The folder is one, or can be made in one, that this user may write to; the nearest existing part
// of the path tells.
Status check_writable(const char* what, const fs::path& p) {
  // Climbs from the wanted folder to the nearest path that stat can read. For /data/new/dl with
  // only /data present, /data is judged, and the error names both paths.
  fs::path at = p.lexically_normal();
  // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b", so the first round tests
  // the folder itself and `first` picks the right wording.
  if (at.filename().empty() && at.has_parent_path()) at = at.parent_path();
  const std::string name = std::string("the ") + what + " " + p.string();
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return Error(first ? name + " is a file, not a folder"
                           : name + " cannot be made: " + at.string() + " is a file, not a folder");
      // Making an entry in a folder takes both write and search permission; AT_EACCESS asks for
      // the effective user, the one that file operations use.
      if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const std::string why = tb::fs::os_error(errno);
        return Error(first ? name + " cannot be written: " + why
                           : name + " cannot be made in " + at.string() + ": " + why);
      }
      return {};
    }
    // The root is its own parent and a bare relative name has none: the climb ends there and the
    // path passes.
    if (!at.has_parent_path() || at.parent_path() == at) return {};
    at = at.parent_path();
  }
}

}  // namespace

// One direction is refused: /music/dl inside the music folder /music passes, while /data as
// download folder fails when /data/music is a music folder. Equality is tested first because
// containment is true for it too.
Status check_download_folder(const fs::path& download_dir, const std::vector<fs::path>& music_folders) {
  if (download_dir.empty()) return {};
  for (const auto& m : music_folders) {
    if (m.empty()) continue;
    if (same(download_dir, m))
      return Error("the download folder " + download_dir.string() + " is the music folder " + m.string() +
                   std::string(kChooseDownload));
    if (within(m, download_dir))
      return Error("the download folder " + download_dir.string() + " holds the music folder " + m.string() +
                   std::string(kChooseDownload));
  }
  return {};
}

// Each check returns at the first failure, so the folders are compared with each other after each
// has passed on its own.
Status check_daemon_folders(const AppConfig& next) {
  TB_TRY(slsk::check_folder("download folder", next.download_dir));
  TB_TRY(slsk::check_folder("incomplete folder", next.incomplete_dir));
  TB_TRY(check_writable("download folder", next.download_dir));
  TB_TRY(check_writable("incomplete folder", next.incomplete_dir));
  TB_TRY(check_download_folder(next.download_dir, next.music_folders));
  const fs::path& inc = next.incomplete_dir;
  // Inside the application data folder, the incomplete folder may also lie under a music folder,
  // for example when the whole home folder is scanned; scan_skip_folders keeps the scan out of it.
  const bool private_place = within(inc, config::app_data_dir());
  // How the incomplete folder lies to `other`, or nothing when apart from it.
  auto placed = [&](const fs::path& other, bool inside_allowed) -> const char* {
    if (other.empty()) return nullptr;
    // Equality goes first, since equal folders would also answer to "holds".
    if (same(inc, other)) return " is the ";
    if (within(other, inc)) return " holds the ";
    if (!inside_allowed && within(inc, other)) return " lies inside the ";
    return nullptr;
  };
  const std::string name = "the incomplete folder " + inc.string();
  // Lying inside the download folder is refused wherever that is, hence false.
  if (const char* how = placed(next.download_dir, false))
    return Error(name + how + "download folder " + next.download_dir.string() +
                 std::string(kChooseIncomplete));
  for (const auto& m : next.music_folders)
    if (const char* how = placed(m, private_place))
      return Error(name + how + "music folder " + m.string() + std::string(kChooseIncomplete));
  return {};
}

std::vector<fs::path> scan_skip_folders(const AppConfig& cfg) {
  std::vector<fs::path> out{config::app_data_dir()};
  for (const auto& p : {cfg.slskd.data_dir, cfg.incomplete_dir, art_folder()})
    if (!p.empty()) out.push_back(p);
  return out;
}

// Adds the download folder as a root of its own when a scanned folder holds it but a skipped one
// hides it. With root /home/u, data folder /home/u/app and downloads in /home/u/app/dl, the walk
// passes by app, so dl is appended. A download folder outside every root is not added.
std::vector<fs::path> scan_roots(const std::vector<fs::path>& folders, const AppConfig& cfg) {
  std::vector<fs::path> roots = folders;
  const fs::path& dl = cfg.download_dir;
  if (dl.empty()) return roots;
  bool inside_root = false, passed_by = false;
  for (const auto& f : folders) {
    if (same(f, dl)) return roots;  // walked as it is
    inside_root = inside_root || within(dl, f);
  }
  for (const auto& s : scan_skip_folders(cfg)) passed_by = passed_by || within(dl, s);
  if (inside_root && passed_by) roots.push_back(dl);
  return roots;
}

}  // namespace tb::app
