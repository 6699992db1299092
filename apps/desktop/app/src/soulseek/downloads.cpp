// Download requests. The daemon writes a download of "…\Album\01.flac" to <download folder>/Album/01.flac,
// so a file counts as present by that place, not by its leaf name alone: two CDs' "01.flac" are two
// downloads.
#include "tb/app/soulseek/downloads.hpp"

#include <filesystem>
#include <unordered_set>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/db/lower_case.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

template <>
struct RecordReader<slsk::DownloadRequest> {
  static Result<slsk::DownloadRequest> read(const Json& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct DownloadRequest");
    auto name = v.find("filename");
    if (name == v.end()) return Error("missing field `filename`");
    if (!name->is_string()) return json::invalid_type(*name, "a string");
    auto size = v.find("size");
    if (size == v.end()) return Error("missing field `size`");
    if (!size->is_number_integer()) return json::invalid_type(*size, "u64");
    if (!size->is_number_unsigned() && size->get<int64_t>() < 0)
      return Error("invalid value: integer `" + size->dump() + "`, expected u64");
    return slsk::DownloadRequest{name->get<std::string>(), size->get<uint64_t>()};
  }
};

namespace {

// At most this many folders of the download folder are read, whatever its size.
constexpr int kFoldersRead = 7;

// Where a file lands below the download folder: its parent folder's name and its own, lower-cased and
// joined by a NUL (which no file name holds).
std::string landing_key(std::string_view folder, std::string_view leaf) {
  std::string k = db::lower_case(folder);
  k += '\0';
  k += db::lower_case(leaf);
  return k;
}

// The landing keys of the files in the download folder: the folder itself first, then depth first the
// most recently found subfolder, at most kFoldersRead folders (one that cannot be opened counts too).
std::unordered_set<std::string> present_files(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::unordered_set<std::string> keys;
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  for (int taken = 0; !stack.empty() && taken < kFoldersRead; ++taken) {
    auto [dir, name] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const std::string leaf = it->path().filename().string();
      if (it->is_directory(sec)) {  // follows links
        stack.emplace_back(it->path(), leaf);
      } else if (utf8::valid(leaf)) {
        keys.insert(landing_key(name, leaf));
      }
    }
  }
  return keys;
}

Result<Json> slsk_download(shell::App& app, std::string username, std::vector<slsk::DownloadRequest> files) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_download"));
  return download_answer(*st, username, files);
}

}  // namespace

bool unsafe_remote_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    const size_t cut = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (part == "..") return true;
    if (cut == std::string_view::npos) return false;
    start = cut + 1;
  }
}

Result<Json> download_answer(AppState& st, const std::string& user,
                             const std::vector<slsk::DownloadRequest>& files) {
  // A name that climbs out of its folder makes the daemon refuse the whole request: such entries are
  // refused here, by name, and the rest are queued.
  std::vector<slsk::DownloadRequest> safe;
  Json refused = Json::array();
  for (const auto& f : files) {
    if (unsafe_remote_path(f.filename))
      refused.push_back(f.filename);
    else
      safe.push_back(f);
  }
  if (safe.empty() && !refused.empty())
    return Error(refused.size() == 1 ? "refused: the file name \"" + refused[0].get<std::string>() +
                                           "\" would climb out of the download folder"
                                     : "refused: every file name would climb out of the download folder");
  TB_TRY_ASSIGN(auto counts, queue_downloads(st, user, safe));
  return Json::array({counts.first, counts.second, std::move(refused)});
}

std::string download_landing_key(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return landing_key("", path);
  std::string_view dir = path.substr(0, cut);
  const size_t cut2 = dir.find_last_of("/\\");
  return landing_key(cut2 == std::string_view::npos ? dir : dir.substr(cut2 + 1), path.substr(cut + 1));
}

bool download_folder_holds(const std::filesystem::path& download_dir, std::string_view remote_path) {
  return present_files(download_dir).count(download_landing_key(remote_path)) != 0;
}

Result<std::pair<uint64_t, uint64_t>> queue_downloads(AppState& st, const std::string& user,
                                                      const std::vector<slsk::DownloadRequest>& files) {
  TB_TRY_ASSIGN(slsk::SlskdClient client, require_slsk_client(st));

  // What the daemon still lists for this peer, whatever its state; an unreadable list counts as empty.
  std::unordered_set<std::string> on_daemon;
  if (auto listed = slsk::list_downloads(client); listed.ok())
    for (const auto& t : *listed)
      if (t.username == user) on_daemon.insert(t.filename);

  std::unordered_set<std::string> active, completed;
  std::filesystem::path download_dir;
  {
    auto conn = st.db.lock();
    if (auto rows = db::transfer_list_query(*conn); rows.ok()) {
      for (const auto& r : *rows) {
        if (r.username != user) continue;
        if (r.state == "downloading" || r.state == "queued" || r.state == "paused") active.insert(r.filename);
        if (r.state == "completed") completed.insert(r.filename);
      }
    }
    download_dir = st.config.lock()->download_dir;  // settings inside the database lock, never the reverse
  }

  std::unordered_set<std::string> taken = present_files(download_dir);
  std::vector<slsk::DownloadRequest> accepted;
  for (const auto& f : files) {
    if (on_daemon.count(f.filename) || active.count(f.filename) || completed.count(f.filename)) continue;
    if (!taken.insert(download_landing_key(f.filename)).second) continue;
    accepted.push_back(f);
  }
  const uint64_t requested = files.size();
  if (accepted.empty()) return std::pair<uint64_t, uint64_t>{0, requested};

  TB_TRY(slsk::enqueue_downloads(client, user, accepted));

  {
    auto conn = st.db.lock();
    for (const auto& f : accepted) {
      (void)db::forget_transfer_removed(*conn, user, f.filename);  // asked for anew
      db::TransferRecord row;
      row.username = user;
      row.filename = f.filename;
      row.size_bytes = f.size;
      row.state = "queued";
      (void)db::upsert_transfer(*conn, row);  // the daemon has the file; the next sync writes its row anyway
    }
  }
  return std::pair<uint64_t, uint64_t>{accepted.size(), requested - accepted.size()};
}

std::span<const Command> soulseek_downloads_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<slsk_download>("slsk_download", Exec::Async, Owner::soulseek, Handle{}, Text{"username"},
                             RecordList<slsk::DownloadRequest>{"files"}),
  };
  return k;
}

}  // namespace tb::app
