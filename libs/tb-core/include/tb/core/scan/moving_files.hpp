// The library files that commands are moving right now, for the scan to leave their rows alone.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tb::scan {

// The library files that a command is moving right now, by their old and new paths: from just before
// the file moves until its row names the new place. The scan leaves them alone: its clean-up keeps the
// row of a file gone from its stored path only because the row has not followed it yet, and its import
// makes no row for a file at its new path (the row's own update would then fail on the unique path).
// Thread-safe.
class MovingFiles {
 public:
  // Registers `path` until the hold is dropped.
  class Hold {
   public:
    Hold(MovingFiles& owner, std::string path);
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), path_(std::move(o.path_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    MovingFiles* owner_;
    std::string path_;
  };
  Hold hold(std::string path) { return Hold(*this, std::move(path)); }
  // Every path, until the hold is dropped: a run file that cannot be read may name any of them.
  Hold hold_all() { return Hold(*this, std::string(kAll)); }
  bool holds(std::string_view path) const;

 private:
  // No library path is empty, so the empty text stands for every path.
  static constexpr std::string_view kAll = "";
  mutable std::mutex m_;
  std::multiset<std::string, std::less<>> paths_;
};

}  // namespace tb::scan
