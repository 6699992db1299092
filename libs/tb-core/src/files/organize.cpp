#include "tb/core/files/organize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "tb/base/fs.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/albums.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/mover.hpp"
#include "tb/core/files/path_component.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace tb::files {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRecord = "struct OrganizeChange";
constexpr std::string_view kLogTarget = "tambrel_lib";

using json::invalid_type;

Result<int64_t> read_id(const Json& v) {
  if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : true))
    return v.get<int64_t>();
  if (v.is_number_unsigned()) return Error("invalid value: integer `" + v.dump() + "`, expected i64");
  return invalid_type(v, "i64");
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

// ---- the checks every move read back or handed in passes ----

bool inside_any(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return file_inside(path, r); });
}

// Whether two existing paths are one file: the same text, or one inode under two names (a hard link, a
// file system that ignores letter case).
bool one_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// ---- the run file ----

std::string folder_text(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Status sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // an emptied folder that went: its parent holds the news
    return Error("syncing " + folder + ": " + tb::fs::os_error(errno));
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error("syncing " + folder + ": " + tb::fs::os_error(err));
  return {};
}

Json album_tags_json(const AlbumTags& t) {
  Json files = Json::array();
  for (const auto& [id, path] : t.files) files.push_back(Json::array({id, path}));
  return Json{{"album_id", t.album_id}, {"album", t.album}, {"files", std::move(files)}};
}

std::optional<AlbumTags> album_tags_from_json(const Json& v) {
  if (!v.is_object() || !v.contains("album_id") || !v["album_id"].is_number_integer() ||
      !v.contains("album") || !v["album"].is_string() || !v.contains("files") || !v["files"].is_array())
    return std::nullopt;
  AlbumTags t;
  t.album_id = v["album_id"].get<int64_t>();
  t.album = v["album"].get<std::string>();
  for (const auto& f : v["files"]) {
    if (!f.is_array() || f.size() != 2 || !f[0].is_number_integer() || !f[1].is_string()) return std::nullopt;
    t.files.emplace_back(f[0].get<int64_t>(), f[1].get<std::string>());
  }
  return t;
}

// The run's journal file: its header (written atomically, and its folder synced, before the first step)
// and the marks that follow it, one short line per step, appended with a single write each so a crash
// leaves whole lines. A run file already there is an earlier run that is not settled: it is never
// overwritten.
class RunLog {
 public:
  static Result<RunLog> start(const std::string& path, std::string_view kind,
                              const std::vector<OrganizeChange>& journal,
                              const std::vector<OrganizeChange>& moves, const std::string& folder = {},
                              const std::optional<AlbumTags>& tags = std::nullopt) {
    if (path_exists(path))
      return Error("an earlier rename or organiser run could not be finished (its journal " + path +
                   " is still there)");
    Json head = Json::object();
    head["kind"] = kind;
    head["journal"] = json::array_of(journal);
    head["moves"] = json::array_of(moves);
    if (!folder.empty()) head["folder"] = folder;
    if (tags) head["tags"] = album_tags_json(*tags);
    auto written = tb::fs::write_file_atomic(path, json::dump(head) + "\n", 0600);
    if (!written) return Error("writing organiser journal " + path + ": " + written.error().full());
    if (auto synced = sync_folder(folder_text(path)); !synced) {
      ::unlink(path.c_str());
      return Error("writing organiser journal " + path + ": " + synced.error().full());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Error("writing organiser journal " + path + ": " + tb::fs::os_error(errno));
    return RunLog(path, fd);
  }
  // Appends to the run file of an earlier run (its recovery); none when it cannot be opened.
  static std::optional<RunLog> reopen(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return RunLog(path, fd);
  }
  RunLog(RunLog&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  RunLog(const RunLog&) = delete;
  ~RunLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A lost mark only widens what recovery reads from the disk, so a failed write is not fatal.
  void mark(char what, size_t index = 0) {
    const std::string line = std::string(1, what) + " " + std::to_string(index) + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }
  // The run ended: nothing is left to recover. A removal that does not reach the disk only makes the
  // next start settle a settled run again.
  void finish() {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    (void)sync_folder(folder_text(path_));
  }
  const std::string& path() const { return path_; }

 private:
  RunLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

OrganizeChange swapped(const OrganizeChange& c) {
  return {c.track_id, c.to, c.from, std::nullopt};
}

Status update_path(const WithDb& with_db, int64_t id, const std::string& path) {
  return with_db([&](db::Connection& conn) { return db::update_track_path(conn, id, path); });
}

// Moves one file and points its row at the new place. When the row cannot follow, the file goes back,
// so the row never names a file that is not there (the next scan would delete it with its rating, plays
// and playlist entries). `moved` tells whether the file ended at `to`. `moving`, when given, holds both
// paths for a scan running meanwhile until the row has followed (or the file is back).
Status move_tracked(const WithDb& with_db, const OrganizeChange& m, RunLog& log, size_t index, bool& moved,
                    scan::MovingFiles* moving = nullptr) {
  moved = false;
  std::optional<scan::MovingFiles::Hold> hold_from, hold_to;
  if (moving) {
    hold_from.emplace(moving->hold(m.from));
    hold_to.emplace(moving->hold(m.to));
  }
  TB_TRY(create_parent_folders(m.to));
  log.mark('a', index);
  TB_TRY(move_file(m.from, m.to));
  auto updated = update_path(with_db, m.track_id, m.to);
  if (updated) {
    log.mark('d', index);
    moved = true;
    return {};
  }
  auto back = move_file(m.to, m.from);
  if (!back) {
    // Both failed: the file stays at its new place and is journalled, so an undo can still bring it back.
    log.mark('d', index);
    moved = true;
    return row_and_move_back_failed(std::move(updated).error(), back.error(), m.to);
  }
  return std::move(updated).error();
}

// Before a rename's run file goes: the folders its files left and entered, the folders that hold those
// (where a made or removed album folder is listed), and the rows' new paths (committed, but with the
// library's synchronous mode only in the write-ahead log) are put on disk, so a power cut right after
// cannot undo the moves or the rows the run file no longer describes. A failed sync fails the step and
// keeps the run file.
Status make_rename_durable(const WithDb& with_db, const std::vector<OrganizeChange>& moves) {
  std::set<std::string> folders;
  for (const auto& m : moves)
    for (const std::string* p : {&m.from, &m.to}) {
      const std::string f = folder_text(*p);
      folders.insert(f);
      folders.insert(folder_text(f));
    }
  for (const auto& f : folders) TB_TRY(sync_folder(f));
  if (moves.empty()) return {};
  return with_db([](db::Connection& conn) -> Status {
    TB_TRY_CTX(conn.exec("PRAGMA wal_checkpoint(PASSIVE)"), "writing the library's changes to its file");
    return {};
  });
}

// Removes a folder a run emptied, only when nothing is left in it, and syncs the folder that listed it.
void remove_emptied_folder(const std::string& folder) {
  if (folder.empty() || ::rmdir(folder.c_str()) != 0) return;
  (void)sync_folder(folder_text(folder));
}

// Removes each folder the moves from `sources` emptied, upward, never a folder that is one of `roots`
// or lies outside them, nor one that still holds anything; the folder that listed a removed one is
// synced.
void remove_emptied_folders(const std::vector<std::string>& sources, const std::vector<std::string>& roots) {
  std::set<std::string> folders;
  for (const auto& p : sources) folders.insert(folder_text(p));
  for (std::string f : folders) {
    while (inside_any(f, roots) && ::rmdir(f.c_str()) == 0) {
      f = folder_text(f);
      (void)sync_folder(f);
    }
  }
}

// ---- reading a run file back ----

struct RunFile {
  std::string kind;
  std::vector<OrganizeChange> journal, moves;
  std::string folder;
  std::optional<AlbumTags> tags;
  std::vector<char> state;  // per move: its last mark, 0 for none
  std::optional<size_t> last_started;
  bool tags_done = false;  // 't': the tag phase and the album's rows are done
  bool reverting = false;  // 'b': the rename stopped and moves its files back
};

Result<RunFile> read_run_file(const std::string& run_file) {
  auto fail = [&](const std::string& why) {
    return Error("reading organiser journal " + run_file + ": " + why);
  };
  std::ifstream in(run_file, std::ios::binary);
  if (!in) return fail(tb::fs::os_error(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(tb::fs::os_error(EIO));
  const std::string text = buf.str();

  const size_t head_end = text.find('\n');
  if (head_end == std::string::npos) return fail("the header is cut short");
  Json head = Json::parse(text.substr(0, head_end), nullptr, false);
  if (head.is_discarded() || !head.is_object() || !head.contains("kind") || !head["kind"].is_string() ||
      !head.contains("journal") || !head["journal"].is_array() || !head.contains("moves") ||
      !head["moves"].is_array())
    return fail("the header is not a journal");
  RunFile run;
  run.kind = head["kind"].get<std::string>();
  if (run.kind != "apply" && run.kind != "keep" && run.kind != "undo" && run.kind != "rename")
    return fail("unknown run kind " + run.kind);
  if (head.contains("folder")) {
    if (!head["folder"].is_string()) return fail("the header is not a journal");
    run.folder = head["folder"].get<std::string>();
  }
  if (head.contains("tags")) {
    run.tags = album_tags_from_json(head["tags"]);
    if (!run.tags) return fail("the header is not a journal");
  }
  for (const auto& j : head["journal"]) {
    auto c = organize_change_from_json(j);
    if (!c) return fail(c.error().full());
    run.journal.push_back(std::move(*c));
  }
  for (const auto& j : head["moves"]) {
    auto c = organize_change_from_json(j);
    if (!c) return fail(c.error().full());
    run.moves.push_back(std::move(*c));
  }
  if (run.kind == "undo" && run.moves.size() != run.journal.size())
    return fail("the undo moves do not match the journal");

  // Marks: whole lines only; a cut-off last line is as if it was never written.
  run.state.assign(run.moves.size(), 0);
  size_t pos = head_end + 1;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 3 || line[1] != ' ') continue;
    size_t idx = 0;
    try {
      idx = std::stoul(line.substr(2));
    } catch (...) {
      continue;
    }
    if (line[0] == 't') run.tags_done = true;
    if (line[0] == 'b') run.reverting = true;
    if (idx >= run.moves.size() || (line[0] != 'a' && line[0] != 'd' && line[0] != 's')) continue;
    run.state[idx] = line[0];
    if (line[0] == 'a') run.last_started = idx;
  }
  return run;
}

// Each move and journal entry read back is checked before anything is done with it; what fails is
// left untouched and logged.
std::vector<bool> check_read_back(const WithDb& with_db, const std::vector<OrganizeChange>& list,
                                  const std::vector<std::string>& roots, const std::string& what) {
  std::vector<bool> ok(list.size(), false);
  (void)with_db([&](db::Connection& conn) -> Status {
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto why = refuse_move(conn, list[i], roots, StoredAt::SourceOrTarget)) {
        log::warn(kLogTarget, "organiser journal: " + what + " passed over: " + *why);
      } else {
        ok[i] = true;
      }
    }
    return {};
  });
  return ok;
}

std::optional<std::string> stored_path(const WithDb& with_db, int64_t id) {
  std::optional<std::string> out;
  (void)with_db([&](db::Connection& conn) -> Status {
    auto t = db::get_track(conn, id);
    if (t && *t) out = (*t)->path;
    return {};
  });
  return out;
}

// Whether another track's row already names `path` (a row update to it can never succeed).
bool path_taken_by_other(const WithDb& with_db, int64_t id, const std::string& path) {
  bool taken = false;
  (void)with_db([&](db::Connection& conn) -> Status {
    TB_TRY_ASSIGN(db::Statement q, conn.prepare("SELECT 1 FROM tracks WHERE path = ?1 AND id <> ?2"));
    TB_TRY(q.bind(1, path));
    TB_TRY(q.bind(2, id));
    TB_TRY_ASSIGN(taken, q.step());
    return {};
  });
  return taken;
}

// How one move of a rename ended at its recovery.
enum class Settled {
  Done,     // the file at the place the rename wants, its row naming it (or nothing to do)
  Stopped,  // left where it was found, its row naming it; the run stays for a later try
  Missing,  // found at neither place (a drive that is not there): the run stays
};

// Brings one move of a rename to rest at `want` (its target, or its source when the rename moves
// back): the file is moved there unless it is there, and its row follows. The disk, not the marks,
// says where each file is, also after a power cut that kept a row's update but not the file's rename.
// A row that cannot follow leaves the file where its row names it.
Settled settle_rename_move(const WithDb& with_db, const OrganizeChange& m, bool forward,
                           std::optional<Error>& why) {
  const std::string& want = forward ? m.to : m.from;
  const std::string& other = forward ? m.from : m.to;
  remove_partial_copies(want);
  bool at_want = path_exists(want), at_other = path_exists(other);
  if (at_want && at_other) {
    if (!same_content(want, other)) {
      // Someone else's file at the place: never overwritten, the track stays where its row names it.
      log::warn(kLogTarget, "organiser journal: " + want + " is another file; track " +
                                std::to_string(m.track_id) + " stays where it is");
      return Settled::Done;
    }
    // A copy across file systems, placed, whose source was not removed yet (two files: one_file was
    // refused by the checks).
    if (::unlink(other.c_str()) == 0) at_other = false;
  }
  if (!at_want && !at_other) {
    why = Error(m.from + " is at neither " + m.from + " nor " + m.to +
                " (is the drive that holds the music folder there?)");
    return Settled::Missing;
  }
  const auto row = stored_path(with_db, m.track_id);
  if (at_want) {
    if (row == want) return Settled::Done;
    if (path_taken_by_other(with_db, m.track_id, want)) {
      // Another row claims the place: the file goes back to where its own row names it.
      if (row == other && create_parent_folders(other) && move_file(want, other)) return Settled::Done;
      why = Error("another track's row names " + want);
      return Settled::Stopped;
    }
    if (auto u = update_path(with_db, m.track_id, want); !u) {
      why = std::move(u).error().context("finishing the move of " + want);
      return Settled::Stopped;
    }
    return Settled::Done;
  }
  // The file is at the other place only.
  if (path_taken_by_other(with_db, m.track_id, want)) {
    if (row == other) return Settled::Done;  // the file stays where its row names it
    why = Error("another track's row names " + want);
    return Settled::Stopped;
  }
  if (auto made = create_parent_folders(want); !made) {
    why = std::move(made).error();
    return Settled::Stopped;
  }
  if (auto moved = move_file(other, want); !moved) {
    why = std::move(moved).error();
    return Settled::Stopped;
  }
  if (row == want) return Settled::Done;
  if (auto u = update_path(with_db, m.track_id, want); !u) {
    // The row cannot follow: the file goes back to the place its row names, as it was found.
    (void)move_file(want, other);
    why = std::move(u).error().context("finishing the move of " + want);
    return Settled::Stopped;
  }
  return Settled::Done;
}

Recovery unsettled(Recovery r, Error why) {
  r.settled = false;
  r.error = std::move(why);
  return r;
}

// A rename is one act the user asked for, so its recovery finishes it: the album tags written and the
// rows renamed, every file moved to its target (or back to its source when the rename had stopped and
// was moving back), every row naming its file, the emptied folder gone. Each step can run again, so a
// crash in here is recovered at the next start the same way.
Recovery recover_rename(const WithDb& with_db, const std::string& run_file, const RunFile& run,
                        const std::vector<std::string>& roots, Recovery r) {
  const std::vector<bool> ok = check_read_back(with_db, run.moves, roots, "move");
  for (size_t i = 0; i < run.moves.size(); ++i)
    if (ok[i]) r.held.insert(r.held.end(), {run.moves[i].from, run.moves[i].to});
  auto log_file = RunLog::reopen(run_file);

  if (run.tags && !run.tags_done && !run.reverting) {
    scan::TagWriteFields fields;
    fields.album = run.tags->album;
    for (const auto& [id, path] : run.tags->files) {
      // Where the file lies now: its place, or the target of its move.
      std::string at = path;
      for (size_t i = 0; i < run.moves.size(); ++i)
        if (ok[i] && run.moves[i].track_id == id && !path_exists(path)) at = run.moves[i].to;
      const auto stored = stored_path(with_db, id);
      if (!inside_any(at, roots) || !stored) {
        log::warn(kLogTarget, "organiser journal: the album tag of " + path + " passed over: " +
                                  (stored ? "outside the music folders" : "no such track"));
        continue;
      }
      r.held.push_back(at);
      if (!path_exists(at))
        return unsettled(std::move(r), Error(path + " is not there (is the drive that holds the music "
                                                    "folder there?)"));
      if (auto w = scan::write_track_tags(at, fields); !w)
        return unsettled(std::move(r), Error("writing tags on " + at + ": " + w.error().full()));
    }
    // The files now carry the title; a row rename that fails is put right by the scan, which reads the
    // rewritten files again.
    if (auto renamed = with_db([&](db::Connection& conn) -> Status {
          TB_TRY(db::rename_album_rows(conn, run.tags->album_id, run.tags->album));
          return {};
        });
        !renamed)
      log::warn(kLogTarget, "organiser journal: renaming the album's rows: " + renamed.error().full());
    if (log_file) log_file->mark('t');
  }

  std::optional<Error> first;
  bool stop = false;
  for (size_t i = 0; i < run.moves.size() && !stop; ++i) {
    if (!ok[i]) continue;
    std::optional<Error> why;
    switch (settle_rename_move(with_db, run.moves[i], !run.reverting, why)) {
      case Settled::Done:
        break;
      case Settled::Stopped:
        stop = true;  // the library cannot be written: the rest is left as it was found
        [[fallthrough]];
      case Settled::Missing:
        if (!first) first = std::move(why);
        break;
    }
  }
  if (first) return unsettled(std::move(r), std::move(*first).context("finishing a rename"));
  std::string emptied = run.folder;
  if (run.reverting && !run.moves.empty()) emptied = folder_text(run.moves.front().to);
  if (!emptied.empty() && inside_any(emptied, roots)) remove_emptied_folder(emptied);
  if (auto durable = make_rename_durable(with_db, run.moves); !durable)
    return unsettled(std::move(r), std::move(durable).error().context("finishing a rename"));
  if (log_file) log_file->finish();
  const std::vector<bool> kept = check_read_back(with_db, run.journal, roots, "journal entry");
  for (size_t e = 0; e < run.journal.size(); ++e)
    if (kept[e]) r.journal.push_back(run.journal[e]);
  r.held.clear();
  return r;
}

// An organiser run, its undo or a move of downloads: only the one move that was under way can be cut
// short; the disk says where its file is, and the journal answers the moves really made.
Recovery recover_moves(const WithDb& with_db, const std::string& run_file, RunFile run,
                       const std::vector<std::string>& roots, Recovery r) {
  const std::vector<bool> ok = check_read_back(with_db, run.moves, roots, "move");
  if (run.last_started && run.state[*run.last_started] == 'a') {
    const size_t i = *run.last_started;
    const auto& m = run.moves[i];
    if (!ok[i]) {
      run.state[i] = 0;  // refused: never taken as made
    } else {
      remove_partial_copies(m.to);
      const bool at_from = path_exists(m.from), at_to = path_exists(m.to);
      if (at_to && !at_from) {
        if (stored_path(with_db, m.track_id) == m.to) {
          run.state[i] = 'd';
        } else if (auto u = update_path(with_db, m.track_id, m.to); u) {
          run.state[i] = 'd';
        } else {
          r.held.insert(r.held.end(), {m.from, m.to});
          return unsettled(std::move(r), std::move(u).error().context("finishing the move of " + m.to));
        }
      } else if (at_to && at_from && same_content(m.from, m.to)) {
        // A copy across file systems that was placed but whose source was not removed yet.
        ::unlink(m.to.c_str());
      } else if (!at_to && !at_from) {
        r.held.insert(r.held.end(), {m.from, m.to});
        return unsettled(std::move(r), Error(m.from + " is at neither " + m.from + " nor " + m.to +
                                             " (is the drive that holds the music folder there?)"));
      }
    }
  }
  const std::vector<bool> kept = check_read_back(with_db, run.journal, roots, "journal entry");
  if (run.kind == "undo") {
    // Kept: every entry whose move back did not happen and was not passed over.
    const size_t n = run.journal.size();
    for (size_t e = 0; e < n; ++e) {
      const char s = run.state[n - 1 - e];
      if (s != 'd' && s != 's' && kept[e]) r.journal.push_back(run.journal[e]);
    }
  } else {
    for (size_t e = 0; e < run.journal.size(); ++e)
      if (kept[e]) r.journal.push_back(run.journal[e]);
    if (run.kind == "apply")
      for (size_t i = 0; i < run.moves.size(); ++i)
        if (run.state[i] == 'd' && ok[i]) r.journal.push_back(swapped(run.moves[i]));
  }
  ::unlink(run_file.c_str());
  (void)sync_folder(folder_text(run_file));
  return r;
}

}  // namespace

std::optional<std::string> refuse_move(db::Connection& conn, const OrganizeChange& m,
                                       const std::vector<std::string>& roots, StoredAt at) {
  const std::string id = std::to_string(m.track_id);
  if (m.from.empty() || m.to.empty()) return "the move of track " + id + " names no path";
  if (at == StoredAt::SourceOrTarget && !inside_any(m.from, roots))
    return "source " + m.from + " of track " + id + " is outside the music folders";
  if (!inside_any(m.to, roots)) return "target " + m.to + " of track " + id + " is outside the music folders";
  auto t = db::get_track(conn, m.track_id);
  if (!t || !*t) return "track " + id + " not found";
  const std::string& stored = (*t)->path;
  if (at == StoredAt::Source && stored != m.from) return "track " + id + " is not at " + m.from;
  if (at == StoredAt::SourceOrTarget && stored != m.from && stored != m.to)
    return "track " + id + " is at neither " + m.from + " nor " + m.to;
  if (one_file(m.from, m.to)) return m.from + " and " + m.to + " are one file";
  return std::nullopt;
}

MoveRun apply_rename(const WithDb& with_db, const RenamePlan& plan, std::vector<OrganizeChange> journal,
                     scan::MovingFiles& moving, const std::string& run_file) {
  MoveRun run;
  const auto& moves = plan.moves;
  auto log = RunLog::start(run_file, "rename", journal, moves, plan.emptied_folder, plan.tags);
  run.journal = std::move(journal);
  if (!log) {
    run.error = std::move(log).error();
    return run;
  }
  if (plan.tags) {
    // The tag phase is in the run file too: a crash in it is finished at the next start, so the album
    // never ends half under one title and half under the other.
    scan::TagWriteFields fields;
    fields.album = plan.tags->album;
    for (const auto& [id, path] : plan.tags->files) {
      std::optional<scan::MovingFiles::Hold> hold(moving.hold(path));
      if (auto w = scan::write_track_tags(path, fields); !w) {
        log->finish();
        run.error = Error("writing tags on " + path + ": " + w.error().full());
        return run;
      }
    }
    auto renamed = with_db([&](db::Connection& conn) -> Status {
      auto r = db::rename_album_rows(conn, plan.tags->album_id, plan.tags->album);
      if (!r) return Error(r.error().message());
      return {};
    });
    if (!renamed) {
      log->finish();
      run.error = std::move(renamed).error();
      return run;
    }
    log->mark('t');
  }
  bool row_behind = false;  // a file that moved while its row kept the old path
  size_t done = 0;
  for (; done < moves.size(); ++done) {
    bool moved = false;
    auto st = move_tracked(with_db, moves[done], *log, done, moved, &moving);
    if (moved) ++run.moved;
    if (!st) {
      row_behind = moved;
      run.error = std::move(st).error();
      break;
    }
  }
  if (run.error && run.moved > 0 && !row_behind) {
    // Stopped part-way (a full disk, a copy that failed): what moved goes back, so the album stays in
    // one folder. A move back that fails keeps the run file, which the next start finishes the same way.
    log->mark('b');
    const uint64_t had_moved = run.moved;
    std::optional<Error> back_failed;
    for (size_t j = done; j-- > 0;) {
      bool moved = false;
      if (auto st = move_tracked(with_db, swapped(moves[j]), *log, j, moved, &moving); !st) {
        back_failed = std::move(st).error();
        break;
      }
      --run.moved;
    }
    const std::string n = std::to_string(had_moved) + " of " + std::to_string(moves.size());
    const std::string old_folder = folder_text(moves.front().from);
    std::string text = n + " files had moved when the rename stopped";
    if (back_failed) {
      text += ", and moving them back to " + old_folder + " failed too (" + back_failed->message() +
              "); the next start moves them back: " + run.error->message();
      Error e = std::move(*run.error);
      run.error = std::move(e).context(std::move(text));
      return run;
    }
    remove_emptied_folder(folder_text(moves.front().to));
    text += "; they were moved back to " + old_folder + ": " + run.error->message();
    Error e = std::move(*run.error);
    run.error = std::move(e).context(std::move(text));
  } else if (!run.error) {
    remove_emptied_folder(plan.emptied_folder);
  }
  // A row left behind keeps the run file, so the next start points it at its file before a scan could
  // take the row away.
  if (row_behind) return run;
  if (auto durable = make_rename_durable(with_db, moves); !durable) {
    // The run file stays, so the next start settles the run again.
    Error e = std::move(durable).error();
    if (!run.error) {
      std::string text = "the files were moved, but " + e.message();
      run.error = std::move(e).context(std::move(text));
    }
    return run;
  }
  log->finish();
  return run;
}

Json to_json(const OrganizeChange& c) {
  Json j = Json::object();
  j["track_id"] = c.track_id;
  j["from"] = c.from;
  j["to"] = c.to;
  j["error"] = json::opt(c.error);
  return j;
}

Result<OrganizeChange> organize_change_from_json(const Json& v) {
  OrganizeChange c;
  if (v.is_array()) {
    if (v.size() != 4)
      return Error("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kRecord) +
                   " with 4 elements");
    TB_TRY_ASSIGN(c.track_id, read_id(v[0]));
    TB_TRY_ASSIGN(c.from, read_text(v[1]));
    TB_TRY_ASSIGN(c.to, read_text(v[2]));
    TB_TRY_ASSIGN(c.error, read_opt_text(v[3]));
    return c;
  }
  if (!v.is_object()) return invalid_type(v, kRecord);
  for (const char* key : {"track_id", "from", "to"})
    if (!v.contains(key)) return Error(std::string("missing field `") + key + "`");
  TB_TRY_ASSIGN(c.track_id, read_id(v["track_id"]));
  TB_TRY_ASSIGN(c.from, read_text(v["from"]));
  TB_TRY_ASSIGN(c.to, read_text(v["to"]));
  if (v.contains("error")) {
    TB_TRY_ASSIGN(c.error, read_opt_text(v["error"]));
  }
  return c;
}

bool file_inside(const std::string& path, const std::string& folder) {
  const stdfs::path file(path);
  if (folder.empty() || !file.is_absolute() || file.filename().empty()) return false;
  std::error_code ec;
  const stdfs::path dir = stdfs::weakly_canonical(folder, ec);
  if (ec) return false;
  const stdfs::path parent = stdfs::weakly_canonical(file.parent_path(), ec);
  if (ec) return false;
  // Component by component, so "/music2" is not inside "/music".
  auto d = dir.begin(), p = parent.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // the trailing "" of a folder written with '/'
    if (p == parent.end() || *p != *d) return false;
  }
  return true;
}

Status check_organize_changes(const WithDb& with_db, const std::vector<OrganizeChange>& changes,
                              const std::vector<std::string>& music_folders) {
  std::string refused;
  TB_TRY(with_db([&](db::Connection& conn) -> Status {
    for (const auto& c : changes) {
      if (c.error || c.to.empty()) continue;
      if (auto why = refuse_move(conn, c, music_folders, StoredAt::Source)) {
        if (!refused.empty()) refused += "; ";
        refused += *why;
      }
    }
    return {};
  }));
  if (!refused.empty()) return Error(refused);
  return {};
}

std::vector<OrganizeChange> plan_organize(const std::vector<db::Track>& tracks,
                                          const std::vector<std::string>& music_folders,
                                          std::string_view pattern) {
  std::vector<OrganizeChange> out;
  out.reserve(tracks.size());
  std::unordered_map<std::string, size_t> claimed;  // target -> index of the change that claimed it
  for (const auto& t : tracks) {
    OrganizeChange c{t.id, t.path, {}, std::nullopt};
    const std::string* folder = nullptr;
    for (const auto& f : music_folders) {
      if (f.empty() || t.path.compare(0, f.size(), f) != 0) continue;
      if (f.back() == '/' || (t.path.size() > f.size() && t.path[f.size()] == '/')) {
        folder = &f;
        break;
      }
    }
    if (!folder) {
      c.error = "outside the configured music folders";
      out.push_back(std::move(c));
      continue;
    }
    auto target = target_path(*folder, expand_organize_pattern(t, pattern));
    if (!target) {
      c.error = target.error().message();
      out.push_back(std::move(c));
      continue;
    }
    c.to = std::move(*target);
    if (c.to == t.path) {
      c.error = "already in place";
    } else if (auto it = claimed.find(c.to); it != claimed.end()) {
      // The claim stays with the first track, which moves; only the later one is left out.
      c.error = "conflicts with track " + std::to_string(out[it->second].track_id);
    } else {
      claimed.emplace(c.to, out.size());
    }
    out.push_back(std::move(c));
  }
  return out;
}

MoveRun apply_organize_move(const WithDb& with_db, const std::vector<OrganizeChange>& changes,
                            std::vector<OrganizeChange> journal, JournalUse use, const std::string& run_file,
                            const std::vector<std::string>& roots) {
  std::vector<OrganizeChange> moves;
  for (const auto& c : changes)
    if (!c.error && !c.to.empty()) moves.push_back({c.track_id, c.from, c.to, std::nullopt});

  MoveRun run;
  auto log = RunLog::start(run_file, use == JournalUse::Keep ? "keep" : "apply", journal, moves);
  if (!log) {
    run.journal = std::move(journal);
    run.error = std::move(log).error();
    return run;
  }
  std::vector<OrganizeChange> made;
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto& m = moves[i];
    if (path_exists(m.to)) {
      log->mark('s', i);
      continue;
    }
    bool moved = false;
    auto st = move_tracked(with_db, m, *log, i, moved);
    if (moved) {
      made.push_back(swapped(m));
      ++run.moved;
    }
    if (!st) {
      run.error = std::move(st).error();
      break;
    }
  }
  log->finish();
  {
    std::vector<std::string> left;
    for (const auto& m : made) left.push_back(m.to);  // `made` is swapped: `to` is the place it left
    remove_emptied_folders(left, roots);
  }
  if (use == JournalUse::Keep) {
    run.journal = std::move(journal);
  } else if (run.error || use == JournalUse::Append) {
    journal.insert(journal.end(), made.begin(), made.end());
    run.journal = std::move(journal);
  } else {
    run.journal = std::move(made);
  }
  return run;
}

MoveRun undo_organize_moves(const WithDb& with_db, std::vector<OrganizeChange> journal,
                            const std::string& run_file, const std::vector<std::string>& roots) {
  // The last move first: a file moved twice goes back through the place it came from.
  std::vector<OrganizeChange> moves(journal.rbegin(), journal.rend());
  MoveRun run;
  auto log = RunLog::start(run_file, "undo", journal, moves);
  if (!log) {
    run.journal = std::move(journal);
    run.error = std::move(log).error();
    return run;
  }
  size_t i = 0;
  std::vector<std::string> left;
  for (; i < moves.size(); ++i) {
    const auto& m = moves[i];
    if (m.error || m.to.empty() || !path_exists(m.from) || path_exists(m.to)) {
      log->mark('s', i);
      continue;
    }
    bool moved = false;
    auto st = move_tracked(with_db, m, *log, i, moved);
    if (moved) {
      ++run.moved;
      left.push_back(m.from);
    }
    if (!st) {
      run.error = std::move(st).error();
      if (moved) ++i;  // back at its old place: not kept
      break;
    }
  }
  log->finish();
  remove_emptied_folders(left, roots);
  // Entries not handled yet, in journal order: moves i.. are entries 0 .. n-1-i.
  journal.resize(journal.size() - i);
  run.journal = std::move(journal);
  return run;
}

Recovery recover_organize_run(const WithDb& with_db, const std::string& run_file,
                              const std::vector<std::string>& roots) {
  Recovery r;
  {
    struct stat st {};
    if (::lstat(run_file.c_str(), &st) != 0 && errno == ENOENT) return r;
  }
  r.found = true;
  auto run = read_run_file(run_file);
  if (!run) {
    // Nothing is done on a guess: the file stays, and the caller keeps every scan off the library's rows.
    r.unreadable = true;
    return unsettled(std::move(r), std::move(run).error());
  }
  if (run->kind == "rename") return recover_rename(with_db, run_file, *run, roots, std::move(r));
  return recover_moves(with_db, run_file, std::move(*run), roots, std::move(r));
}

}  // namespace tb::files
