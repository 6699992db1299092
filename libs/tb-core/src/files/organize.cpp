#include "tb/core/files/organize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "tb/base/fs.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/mover.hpp"
#include "tb/core/files/path_component.hpp"

namespace tb::files {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRecord = "struct OrganizeChange";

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

// ---- the run file ----

// The run's journal file: its header (written atomically before the first move) and the marks that
// follow it, one short line per step, appended with a single write each so a crash leaves whole lines.
class RunLog {
 public:
  static Result<RunLog> start(const std::string& path, std::string_view kind,
                              const std::vector<OrganizeChange>& journal,
                              const std::vector<OrganizeChange>& moves, const std::string& folder = {}) {
    Json head = Json::object();
    head["kind"] = kind;
    head["journal"] = json::array_of(journal);
    head["moves"] = json::array_of(moves);
    if (!folder.empty()) head["folder"] = folder;
    auto written = tb::fs::write_file_atomic(path, json::dump(head) + "\n", 0600);
    if (!written) return Error("writing organiser journal " + path + ": " + written.error().full());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Error("writing organiser journal " + path + ": " + tb::fs::os_error(errno));
    return RunLog(path, fd);
  }
  RunLog(RunLog&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  RunLog(const RunLog&) = delete;
  ~RunLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A lost mark only widens what recovery reads from the disk, so a failed write is not fatal.
  void mark(char what, size_t index) {
    const std::string line = std::string(1, what) + " " + std::to_string(index) + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }
  // The run ended: nothing is left to recover.
  void finish() {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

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

// Before a rename's run file goes: the folders its files left and entered, and the rows' new paths
// (committed, but with the library's synchronous mode only in the write-ahead log), are put on disk, so
// a power cut right after cannot undo the moves or the rows the run file no longer describes.
void make_rename_durable(const WithDb& with_db, const std::vector<OrganizeChange>& moves) {
  std::set<std::string> folders;
  for (const auto& m : moves)
    for (const std::string* p : {&m.from, &m.to}) {
      const auto slash = p->find_last_of('/');
      folders.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : p->substr(0, slash));
    }
  for (const auto& f : folders) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // an emptied folder that went
    (void)::fsync(fd);
    ::close(fd);
  }
  (void)with_db([](db::Connection& conn) { return conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); });
}

// Brings one move of a rename that a crash cut short to rest: the file at its target when it can get
// there, and its row naming the place where the file lies. Also right after a power cut that kept the
// row's update but not the file's rename: the disk, not the marks, says where each file is.
Status settle_rename_move(const WithDb& with_db, const OrganizeChange& m) {
  remove_partial_copies(m.to);
  bool at_from = path_exists(m.from), at_to = path_exists(m.to);
  if (at_from && at_to && same_content(m.from, m.to) && ::unlink(m.from.c_str()) == 0)
    at_from = false;  // a copy across file systems, placed, whose source was not removed yet
  if (at_from && !at_to && create_parent_folders(m.to) && move_file(m.from, m.to)) {
    at_from = false;
    at_to = true;
  }
  if (at_to && !at_from) {
    auto updated = update_path(with_db, m.track_id, m.to);
    if (updated) return {};
    // The row cannot follow: the file goes back to its old place and the row names that.
    if (!create_parent_folders(m.from) || !move_file(m.to, m.from)) return updated;
  } else if (!at_from) {
    return {};  // gone from both places: nothing a rename left behind
  }
  return update_path(with_db, m.track_id, m.from);
}

}  // namespace

MoveRun apply_rename_moves(const WithDb& with_db, const std::vector<OrganizeChange>& moves,
                           std::vector<OrganizeChange> journal, const std::string& emptied_folder,
                           scan::MovingFiles& moving, const std::string& run_file) {
  MoveRun run;
  auto log = RunLog::start(run_file, "rename", journal, moves, emptied_folder);
  run.journal = std::move(journal);
  if (!log) {
    run.error = std::move(log).error();
    return run;
  }
  bool row_behind = false;  // a file that moved while its row kept the old path
  for (size_t i = 0; i < moves.size(); ++i) {
    bool moved = false;
    auto st = move_tracked(with_db, moves[i], *log, i, moved, &moving);
    if (moved) ++run.moved;
    if (!st) {
      row_behind = moved;
      run.error = std::move(st).error();
      break;
    }
  }
  if (!run.error && !emptied_folder.empty()) {
    (void)::rmdir(emptied_folder.c_str());  // only an empty folder goes
  }
  // A row left behind keeps the run file, so the next start points it at its file before a scan could
  // take the row away.
  if (row_behind) return run;
  make_rename_durable(with_db, moves);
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
  std::vector<const OrganizeChange*> handled;
  for (const auto& c : changes)
    if (!c.error && !c.to.empty()) handled.push_back(&c);
  std::vector<std::optional<std::string>> stored(handled.size());  // each track's stored path
  TB_TRY(with_db([&](db::Connection& conn) -> Status {
    for (size_t i = 0; i < handled.size(); ++i) {
      auto t = db::get_track(conn, handled[i]->track_id);
      if (!t) return std::move(t).error();
      if (*t) stored[i] = (*t)->path;
    }
    return {};
  }));
  std::string refused;
  auto refuse = [&refused](const std::string& why) {
    if (!refused.empty()) refused += "; ";
    refused += why;
  };
  for (size_t i = 0; i < handled.size(); ++i) {
    const OrganizeChange& c = *handled[i];
    const std::string id = std::to_string(c.track_id);
    if (!stored[i]) {
      refuse("track " + id + " not found");
      continue;
    }
    if (*stored[i] != c.from) refuse("track " + id + " is not at " + c.from);
    const bool inside = std::any_of(music_folders.begin(), music_folders.end(),
                                    [&](const std::string& f) { return file_inside(c.to, f); });
    if (!inside) refuse("target " + c.to + " of track " + id + " is outside the music folders");
  }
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
                            std::vector<OrganizeChange> journal, JournalUse use,
                            const std::string& run_file) {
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
                            const std::string& run_file) {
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
  for (; i < moves.size(); ++i) {
    const auto& m = moves[i];
    if (m.error || m.to.empty() || !path_exists(m.from) || path_exists(m.to)) {
      log->mark('s', i);
      continue;
    }
    bool moved = false;
    auto st = move_tracked(with_db, m, *log, i, moved);
    if (moved) ++run.moved;
    if (!st) {
      run.error = std::move(st).error();
      if (moved) ++i;  // back at its old place: not kept
      break;
    }
  }
  log->finish();
  // Entries not handled yet, in journal order: moves i.. are entries 0 .. n-1-i.
  journal.resize(journal.size() - i);
  run.journal = std::move(journal);
  return run;
}

Result<std::optional<std::vector<OrganizeChange>>> recover_organize_run(const WithDb& with_db,
                                                                        const std::string& run_file) {
  std::ifstream in(run_file, std::ios::binary);
  if (!in) {
    if (!path_exists(run_file)) return std::optional<std::vector<OrganizeChange>>();
    return Error("reading organiser journal " + run_file + ": " + tb::fs::os_error(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  auto fail = [&](const std::string& why) {
    return Error("reading organiser journal " + run_file + ": " + why);
  };

  const size_t head_end = text.find('\n');
  if (head_end == std::string::npos) return fail("the header is cut short");
  Json head = Json::parse(text.substr(0, head_end), nullptr, false);
  if (head.is_discarded() || !head.is_object() || !head.contains("kind") || !head["kind"].is_string() ||
      !head.contains("journal") || !head["journal"].is_array() || !head.contains("moves") ||
      !head["moves"].is_array())
    return fail("the header is not a journal");
  const std::string kind = head["kind"].get<std::string>();
  if (kind != "apply" && kind != "keep" && kind != "undo" && kind != "rename")
    return fail("unknown run kind " + kind);
  if (head.contains("folder") && !head["folder"].is_string()) return fail("the header is not a journal");
  std::vector<OrganizeChange> journal, moves;
  for (const auto& j : head["journal"]) {
    auto c = organize_change_from_json(j);
    if (!c) return fail(c.error().full());
    journal.push_back(std::move(*c));
  }
  for (const auto& j : head["moves"]) {
    auto c = organize_change_from_json(j);
    if (!c) return fail(c.error().full());
    moves.push_back(std::move(*c));
  }
  if (kind == "undo" && moves.size() != journal.size())
    return fail("the undo moves do not match the journal");

  if (kind == "rename") {
    // Every move is settled from the disk; each step can run again, so a crash in here is recovered
    // at the next start the same way.
    std::optional<Error> failed;
    for (const auto& m : moves)
      if (auto settled = settle_rename_move(with_db, m); !settled && !failed)
        failed = std::move(settled).error();
    if (failed) return std::move(*failed).context("finishing a rename");
    if (head.contains("folder")) (void)::rmdir(head["folder"].get<std::string>().c_str());
    make_rename_durable(with_db, moves);
    ::unlink(run_file.c_str());
    return std::optional<std::vector<OrganizeChange>>(std::move(journal));
  }

  // Marks: whole lines only; a cut-off last line is as if it was never written.
  std::vector<char> state(moves.size(), 0);
  std::optional<size_t> last_started;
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
    if (idx >= moves.size()) continue;
    state[idx] = line[0];
    if (line[0] == 'a') last_started = idx;
  }

  // The one move that may have been cut short: the disk says where the file is.
  if (last_started && state[*last_started] == 'a') {
    const auto& m = moves[*last_started];
    remove_partial_copies(m.to);
    const bool at_from = path_exists(m.from), at_to = path_exists(m.to);
    if (at_to && !at_from) {
      if (update_path(with_db, m.track_id, m.to)) {
        state[*last_started] = 'd';
      } else if (!move_file(m.to, m.from)) {
        state[*last_started] = 'd';  // stays at its new place; journalled so an undo can take it back
      }
    } else if (at_to && at_from && same_content(m.from, m.to)) {
      // A copy across file systems that was placed but whose source was not removed yet.
      ::unlink(m.to.c_str());
    }
  }

  std::vector<OrganizeChange> result;
  if (kind == "undo") {
    // Kept: every entry whose move back did not happen and was not passed over.
    const size_t n = journal.size();
    for (size_t e = 0; e < n; ++e) {
      const char s = state[n - 1 - e];
      if (s != 'd' && s != 's') result.push_back(journal[e]);
    }
  } else {
    result = journal;
    if (kind == "apply")
      for (size_t i = 0; i < moves.size(); ++i)
        if (state[i] == 'd') result.push_back(swapped(moves[i]));
  }
  ::unlink(run_file.c_str());
  return std::optional<std::vector<OrganizeChange>>(std::move(result));
}

}  // namespace tb::files
