/*
 * Keeps the paths registered by living Hold objects, with one mutex guarding adding, removing and
 * asking.
 */
#include "tb/core/scan/moving_files.hpp"

namespace tb::scan {

MovingFiles::Hold::Hold(MovingFiles& owner, std::string path) : owner_(&owner), path_(std::move(path)) {
  std::lock_guard lk(owner_->m_);
  owner_->paths_.insert(path_);
}

MovingFiles::Hold::~Hold() {
  if (!owner_) return;
  std::lock_guard lk(owner_->m_);
  if (auto it = owner_->paths_.find(path_); it != owner_->paths_.end()) owner_->paths_.erase(it);
}

bool MovingFiles::holds(std::string_view path) const {
  std::lock_guard lk(m_);
  // An entry for `kAll` makes every path count as held.
  return paths_.find(path) != paths_.end() || paths_.find(kAll) != paths_.end();
}

}  // namespace tb::scan
