// A number for each row id, read once and held by a connection while the database stays as it was read.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace tb::db::detail {

// A uint32 per row id, kNone for an id without one: a vector by id while the ids lie close together,
// a hash map when they are spread too thin. Valid while neither the holding connection nor another has
// changed the database since it was read (total changes and PRAGMA data_version both unchanged).
struct IdValues {
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // Notes the state of the database it was read from (PRAGMA data_version, the connection's total
  // changes); current() tells whether that state still holds.
  void mark(int64_t version, int64_t changes) {
    data_version_ = version;
    total_changes_ = changes;
  }
  bool current(int64_t version, int64_t changes) const {
    return data_version_ == version && total_changes_ == changes;
  }

  // Empties it for `count` ids of which `top` is the highest, choosing the form.
  void reset(int64_t top, uint64_t count) {
    dense_.clear();
    sparse_.clear();
    by_id_ = top >= 0 && uint64_t(top) <= 2 * count + 4096;
    if (by_id_)
      dense_.assign(size_t(top) + 1, kNone);
    else
      sparse_.reserve(count);
  }

  // False when a vector by id has no place for `id` (an id above the `top` it was made for).
  bool set(int64_t id, uint32_t value) {
    if (!by_id_) {
      sparse_.emplace(id, value);
      return true;
    }
    if (id < 0 || uint64_t(id) >= dense_.size()) return false;
    dense_[size_t(id)] = value;
    return true;
  }

  uint32_t at(int64_t id) const {
    if (!by_id_) {
      auto found = sparse_.find(id);
      return found == sparse_.end() ? kNone : found->second;
    }
    return id >= 0 && uint64_t(id) < dense_.size() ? dense_[size_t(id)] : kNone;
  }

 private:
  int64_t data_version_ = -1;
  int64_t total_changes_ = -1;
  bool by_id_ = true;
  std::vector<uint32_t> dense_;                   // by row id
  std::unordered_map<int64_t, uint32_t> sparse_;  // instead, when the ids are spread too thin
};

}  // namespace tb::db::detail
