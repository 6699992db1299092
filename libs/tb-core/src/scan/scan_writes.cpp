// Phase C of the scan: the rows of the files read, written group by group under the lock.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>

#include "import_file.hpp"
#include "scan_run.hpp"
#include "tb/core/db/library.hpp"

namespace tb::scan::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRolledBack = "the batch was rolled back by the database";

}  // namespace

// One transaction: files from `next_` up to the group's end, the batch size or the time budget. Each
// file's row is made ready in file order, the rows of every 25 files are written together by one
// statement (one per row would write out the full-text index and copy the touched pages aside each
// time), then each file's album and artist rows follow in file order. Should that statement fail, the
// rows are written one by one as the files come, so each failure stays with its own file. A second
// listing of a file waiting for its row first lets the waiting rows be written, so it finds the first
// listing's import done (or failed) as it would one by one. A transaction holds up to four such
// steps: each commit writes the touched pages of the table, its indexes and the full-text index out
// again. Answers the progress of each step of 25 files (and of the last file), for the caller to
// report once the lock is released.
class ScanRun::GroupWrite {
 public:
  GroupWrite(ScanRun& run, db::Connection& conn, Chunk& c)
      : run_(run), conn_(conn), c_(c), started_(Clock::now()) {
    begin_tx();
  }

  std::vector<ScanProgress> write() {
    do {
      Item& it = c_.items[run_.next_ - c_.begin];
      const std::string& p = run_.walk_.files[run_.next_++];
      take(it, p);
      it.meta.reset();
      const bool over_time =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count() >=
          run_.options_.batch_budget_ms;
      if (run_.next_ % 25 == 0 || run_.next_ == run_.total_) {
        write_waiting();
        steps_.push_back({run_.next_, added_, updated_, run_.sum_.errors});
      }
      if (run_.next_ % run_.batch_files_ == 0 || run_.next_ == c_.end || over_time) break;
    } while (true);
    write_waiting();
    commit();
    std::vector<ScanProgress> out = steps_progress();
    run_.sum_.added += added_;
    run_.sum_.updated += updated_;
    return out;
  }

 private:
  // The files since the last write, in order: a failure to report or a row to write.
  struct Waiting {
    const std::string* file;
    const std::string* path_text;
    std::optional<std::string> failure;
    PreparedRow prepared;
  };
  // A step of 25 files done in this transaction: files handled, the counts of the transaction.
  struct Step {
    uint64_t processed, added, updated, errors;
  };

  void begin_tx() {
    tx_.reset();
    auto t = db::Transaction::begin(conn_);
    if (t.ok()) tx_.emplace(std::move(t).value());
  }

  bool rolled_back() const { return tx_ && !conn_.in_transaction(); }

  // SQLite rolled the batch back: its imports did not happen, so a second listing of one of these
  // files must import it again.
  void lose_batch(const std::string& why) {
    lost_ = true;
    for (const std::string* p : landed_) {
      run_.fail_file(*p, why);
      run_.imported_.erase(*p);
    }
    added_ = updated_ = 0;
    landed_.clear();
  }

  // The next file of the group: counted unchanged, or waiting with its failure or its row.
  void take(Item& it, const std::string& p) {
    if (it.state == Item::Read && waiting_paths_.count(it.path_text)) write_waiting();
    if (it.state == Item::Unchanged || (it.state == Item::Read && run_.imported_.count(it.path_text))) {
      ++run_.sum_.unchanged;
    } else if (it.state == Item::Read && run_.options_.moving && run_.options_.moving->holds(it.path_text)) {
      // A library file a rename is moving right now: its own row follows it, and a row made for it
      // here would keep that row from following (the path is unique).
      ++run_.sum_.unchanged;
    } else if (it.state == Item::Failed) {
      waiting_.push_back({&p, &it.path_text, it.why, {}});
    } else if (!it.meta->ok()) {
      waiting_.push_back({&p, &it.path_text, it.meta->error().message(), {}});
    } else if (it.art_failure) {
      waiting_.push_back({&p, &it.path_text, *it.art_failure, {}});
    } else if (struct stat now{}; ::stat(it.path_text.c_str(), &now) != 0) {
      // Gone since its tags were read (a rename moved it on and its row followed): a row made for it
      // now would name no file, and would stand in the way of a row that comes back to this path.
      waiting_.push_back({&p, &it.path_text, "stat " + it.path_text, {}});
    } else {
      auto r = prepare_row(conn_, it.path_text, it.mtime, it.meta->value(), std::move(it.art_path));
      if (r.ok() && !r->existed) {
        // A new file may be one the user moved or renamed: its row follows it and keeps its rating,
        // plays and playlist places.
        if (auto moved = follow_move(r->row); !moved.ok())
          r = std::move(moved).error();
        else
          r->existed = *moved;
      }
      if (!r.ok()) {
        waiting_.push_back({&p, &it.path_text, r.error().message(), {}});
      } else {
        waiting_.push_back({&p, &it.path_text, std::nullopt, std::move(r).value()});
        waiting_paths_.insert(it.path_text);
      }
    }
  }

  // Points the row of a file gone from the scanned folders with this file's audio at this file's path;
  // whether one did.
  Result<bool> follow_move(const db::NewTrack& t) {
    TB_TRY_ASSIGN(auto from, run_.known_.moved_from(
                                 conn_, t, [&](const KnownRows::Row& r) { return run_.may_take_gone(r); }));
    if (!from) return false;
    TB_TRY_ASSIGN_CTX(db::Statement st, conn_.prepare_cached("UPDATE tracks SET path = ?1 WHERE id = ?2"),
                      "moving track row");
    TB_TRY_CTX(st.bind(1, t.path), "moving track row");
    TB_TRY_CTX(st.bind(2, from->id), "moving track row");
    TB_TRY_CTX(st.run(), "moving track row");
    return conn_.changes() > 0;
  }

  // The waiting rows in one statement; false when they are to be written one by one. Should the
  // statement take the batch down with it, the rows one by one show which file did.
  bool write_rows_together() {
    std::vector<const db::NewTrack*> rows;
    for (const auto& w : waiting_)
      if (!w.failure) rows.push_back(&w.prepared.row);
    const bool together = rows.size() > 1 && db::upsert_tracks(conn_, rows).ok();
    if (!together && rows.size() > 1 && rolled_back()) {
      lose_batch(std::string(kRolledBack));
      begin_tx();
    }
    return together;
  }

  // One waiting file after the statement: its failure, or its row (unless written together) and its
  // album and artist rows. A failed file keeps what it did (a row upserted before its album step failed
  // stays). `together` goes false once the batch with the rows written together is rolled back.
  void finish_file(const Waiting& w, bool& together) {
    if (w.failure) {
      run_.fail_file(*w.file, *w.failure);
      return;
    }
    Status s;
    if (!together) {
      if (auto id = db::upsert_track(conn_, w.prepared.row); !id.ok()) s = std::move(id).error();
    }
    // With every waiting row written together, an album's rows brought up to date once cover its files.
    if (s.ok()) s = finish_row(conn_, w.prepared.row, together ? &synced_ : nullptr);
    if (!s.ok()) {
      run_.note_cause(s.error());
      run_.fail_file(*w.file, s.error().message());
    } else {
      landed_.push_back(w.file);
      run_.imported_.insert(*w.path_text);
      ++(w.prepared.existed ? updated_ : added_);
    }
    if (rolled_back()) {
      lose_batch(std::string(kRolledBack));
      begin_tx();
      together = false;
      synced_.clear();
    }
  }

  void write_waiting() {
    bool together = write_rows_together();
    synced_.clear();
    for (const auto& w : waiting_) finish_file(w, together);
    synced_.clear();
    waiting_.clear();
    waiting_paths_.clear();
  }

  void commit() {
    if (!tx_) return;
    if (auto cm = tx_->commit(); !cm.ok()) {
      run_.note_cause(cm.error());
      lose_batch(cm.error().message());
    }
  }

  // The counts of each step as they stood then; after a rolled-back batch only the counts that stand.
  std::vector<ScanProgress> steps_progress() const {
    std::vector<ScanProgress> out;
    const ScanSummary& sum = run_.sum_;
    for (const auto& step : steps_) {
      out.push_back(
          ScanProgress{"scanning", step.processed, run_.total_, sum.added, sum.updated, sum.errors});
      if (!lost_) {
        out.back().added += step.added;
        out.back().updated += step.updated;
        out.back().errors = step.errors;
      }
    }
    return out;
  }

  ScanRun& run_;
  db::Connection& conn_;
  Chunk& c_;
  const Clock::time_point started_;
  std::optional<db::Transaction> tx_;
  uint64_t added_ = 0, updated_ = 0;
  std::vector<const std::string*> landed_;  // files whose work awaits the commit
  bool lost_ = false;                       // a batch was rolled back
  std::vector<Waiting> waiting_;
  std::unordered_set<std::string_view> waiting_paths_;
  std::set<std::string> synced_;  // see finish_row
  std::vector<Step> steps_;
};

void ScanRun::write_chunk(Chunk& c) {
  while (next_ < c.end) {
    // A group of unchanged or failed files writes nothing and needs no lock.
    bool writes = false;
    for (size_t k = next_; k < std::min(c.end, next_ + 25 - next_ % 25); ++k)
      writes |= c.items[k - c.begin].state == Item::Read;
    if (!writes) {
      do {
        Item& it = c.items[next_ - c.begin];
        if (it.state == Item::Unchanged)
          ++sum_.unchanged;
        else
          fail_file(walk_.files[next_], it.why);
        ++next_;
      } while (next_ % 25 != 0 && next_ < c.end);
      if (next_ % 25 == 0 || next_ == total_) scanning_progress();
      continue;
    }
    std::vector<ScanProgress> steps;
    with_db_([&](db::Connection& conn) {
      (void)known_.current(conn);
      steps = GroupWrite(*this, conn, c).write();
      known_.note_own_writes(conn);
    });
    for (const auto& step : steps) progress(step);
  }
}

}  // namespace tb::scan::detail
