// The track rows as a scan found them at its start: the unchanged test of each walked file, the rows
// whose files the walk did not list (for the clean-up), and the rows a file gone from its place may
// have moved out of (for the move test of a new file).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "folder_walk.hpp"
#include "tb/base/result.hpp"
#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::scan::detail {

// The rows are read once, in path order, and matched against the walk's files sorted the same way:
// each file gets its row's size and time, and the rows of files the walk did not list (with their
// information) are kept apart. The answers come from here for as long as nobody else writes to the
// database. Another writer's change (counted in the connection's total changes, or another
// connection's commit in the data version) sends each answer back to the database; the scan's own
// writes touch only rows of files the walk listed (or a row it moves), which the look-ups have passed
// by then, and the scan notes them with `note_own_writes`.
class KnownRows {
 public:
  struct File {
    int64_t file_size = 0;
    int64_t mtime = 0;
    bool found = false;
  };
  // A row with the four columns the clean-up looks at.
  struct Row {
    int64_t id = 0;
    std::string path;
    bool has_device = false;
    bool unavailable = false;
  };
  // Whether a row whose file has gone may be taken for a new file's (the scan's folder and moving
  // tests; the file is looked at by the caller).
  using MayTake = std::function<bool(const Row&)>;

  // Reads every row; `files` and `info` are the walk's. On a failure the rows are not kept and every
  // answer comes from the database.
  void read(db::Connection& conn, const std::vector<std::string>& files, const std::vector<Walk::Info>& info);
  // Whether the rows read at the start still stand; called with the lock held, before they are used.
  bool current(db::Connection& conn);
  // After the scan's own writes while the rows stood.
  void note_own_writes(db::Connection& conn);
  void drop();

  // The row of the walk's k-th file as read at the start (only while `current`).
  const File& file(size_t k) const { return files_[k]; }
  // The rows of files the walk did not list, by path, less those taken by a move; empties the list.
  std::vector<Row> take_unseen();

  // The row that a new file's audio came from, from the rows read at the start while `current` last
  // found them standing (the scan's own writes since do not count), else from the database: a row whose file
  // is gone (the caller's `may_take` decides, its file looked at here), with the same size, duration and tags
  // as `t`. Each row is given once. None when no row fits, or when more than one does (two copies of one song
  // moved: which is which cannot be told, and a wrong guess would swap their ratings and places).
  Result<std::optional<Row>> moved_from(db::Connection& conn, const db::NewTrack& t, const MayTake& may_take);

 private:
  // What tells one recording from another without reading the gone file.
  struct Audio {
    int64_t file_size = 0;
    int64_t duration_ms = 0;
    std::string title;
    std::optional<std::string> artist, album, album_artist;
    std::optional<int64_t> track_no, disc_no;
    bool operator==(const Audio&) const = default;
  };
  static Audio audio_of(const db::NewTrack& t);
  static Result<Audio> audio_from(const db::Row& r, int first);

  std::vector<File> files_;  // by the walk's index
  std::vector<Row> unseen_;
  std::unordered_multimap<int64_t, size_t> by_size_;  // file size to the index in unseen_
  std::vector<char> taken_;                           // beside unseen_
  std::vector<int64_t> taken_ids_;                    // rows a move took, also when answered by the database
  bool valid_ = false;
  int64_t changes_ = 0;  // the connection's total changes when the rows were last checked
  int64_t version_ = 0;
};

}  // namespace tb::scan::detail
