// The walk of the scanned folders.
#include "folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "tb/core/scan/scanner.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

namespace detail {

int64_t unix_mtime(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
}

// Only ASCII letters are folded, so a text that is not valid UTF-8 never equals one of the (ASCII)
// extensions.
bool audio_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  const size_t dot = name.rfind('.');
  // The last dot decides: "a.b.mp3" is audio, ".mp3" is a hidden file without an extension, and
  // "song." has an empty one that matches nothing.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  auto same = [&](std::string_view a) {
    if (a.size() != ext.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
      if (c != a[i]) return false;
    }
    return true;
  };
  for (std::string_view a : {"mp3", "m4a", "aac", "ogg", "wav", "flac", "opus"})
    if (same(a)) return true;
  return false;
}

void Walk::run(const std::vector<fs::path>& roots, const std::vector<fs::path>& skip, unsigned threads) {
  // Skipped folders must be known before the roots are looked at, since a root can itself be one.
  // A path that cannot be read or is no folder has no effect.
  for (const auto& p : skip) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) skip_.push_back({st.st_dev, st.st_ino});
  }
  std::vector<Entry> top;
  for (const auto& p : roots) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {  // the given folder itself is followed when it is a link
      top.push_back(folder_entry(p.string()));
      // A root that cannot be read gets a listing but is never queued, so collect() still reports
      // its path as unlisted.
      top.back().child->unlisted = true;
    } else if (S_ISDIR(st.st_mode)) {
      if (skipped(st)) continue;
      top.push_back(folder_entry(p.string()));
      // The queue holds bare pointers into the tree. Each Listing sits on the heap under its
      // entry's unique_ptr, so it stays put when a vector of entries grows.
      queue_.push_back(top.back().child.get());
    } else if (S_ISREG(st.st_mode) && is_audio_file(p)) {
      top.push_back({p.string(), info_of(0, st), nullptr});
    }
  }
  if (!queue_.empty()) list_all(threads);
  files.reserve(listed_ + top.size());
  info.reserve(listed_ + top.size());
  for (auto& e : top) collect(e);
}

Walk::Info Walk::info_of(int rc, const struct stat& st) {
  if (rc != 0) return {};
  return {static_cast<int64_t>(st.st_size), unix_mtime(st), true};
}

bool Walk::skipped(const struct stat& st) const {
  for (const auto& f : skip_)
    if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
  return false;
}

bool Walk::skipped(int dfd, const char* name) const {
  // Without folders to skip, the extra system call per subfolder is saved. An entry that cannot be
  // looked up counts as not skipped.
  if (skip_.empty()) return false;
  struct stat st {};
  return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && skipped(st);
}

Walk::Entry Walk::folder_entry(std::string path) {
  auto l = std::make_unique<Listing>();
  l->path = path;
  return {std::move(path), {}, std::move(l)};
}

// Runs without the lock, on several threads at once: it writes only to l and found, and a listing
// is queued just once, so no two threads share one.
void Walk::list(Listing& l, std::vector<Listing*>& found) const {
  DIR* d = ::opendir(l.path.c_str());
  if (!d) {
    l.unlisted = true;
    return;
  }
  const int dfd = ::dirfd(d);
  const std::string base = l.path.ends_with('/') ? l.path : l.path + "/";
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    unsigned char type = e->d_type;
    Info info;
    struct stat st {};
    if (name == "." || name == "..") continue;
    if (type == DT_UNKNOWN) {
      // The entry's kind from its own information; a file's is then the one the scan keeps.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link, device or other kind ends as DT_LNK, which neither branch below takes.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        if (type == DT_REG) info = info_of(0, st);
      }
    } else if (type == DT_REG && audio_name(name)) {
      info = info_of(::fstatat(dfd, e->d_name, &st, 0), st);
    }
    if (type == DT_DIR && !skipped(dfd, e->d_name)) {
      l.entries.push_back(folder_entry(base + e->d_name));
      found.push_back(l.entries.back().child.get());
    } else if (type == DT_REG && audio_name(name)) {
      l.entries.push_back({base + e->d_name, info, nullptr});
    }
    errno = 0;  // only readdir's own failure marks the folder
  }
  // A read error part-way: what was listed still counts.
  if (errno != 0) l.unlisted = true;
  ::closedir(d);
}

void Walk::list_all(unsigned threads) {
  std::mutex mu;
  std::condition_variable cv;
  size_t busy = 0;
  auto work = [&] {
    std::vector<Listing*> found;
    std::unique_lock lk(mu);
    for (;;) {
      // An empty queue is not the end while a folder is still being listed, for it may yield more;
      // the walk is over once busy is 0 too.
      cv.wait(lk, [&] { return !queue_.empty() || busy == 0; });
      if (queue_.empty()) return;
      Listing* l = queue_.back();
      queue_.pop_back();
      ++busy;
      lk.unlock();
      found.clear();
      list(*l, found);
      lk.lock();
      --busy;
      listed_ += l->entries.size() - found.size();  // the files among them
      // Added in reverse because work is taken from the back: A, B, C goes in as C, B, A, so A is
      // on top. The order of the result does not hang on this, since collect() reads the tree.
      queue_.insert(queue_.end(), found.rbegin(), found.rend());
      if (queue_.empty() && busy == 0)
        cv.notify_all();  // the walk is over
      else
        for (size_t k = 1; k < found.size() && k < threads; ++k) cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than wanted: the ones running (and this one) share the folders.
  }
  // The calling thread works too, so with threads at 0 or 1, or no other thread started, the walk
  // still finishes.
  work();
  for (auto& t : pool) t.join();
}

// An entry without a child is a file. Its path and information are added together, keeping files
// and info in step, and each listing is freed once read.
void Walk::collect(Entry& e) {
  if (!e.child) {
    files.push_back(std::move(e.path));
    info.push_back(e.info);
    return;
  }
  Listing& l = *e.child;
  if (l.unlisted) unlisted.push_back(l.path);
  for (auto& c : l.entries) collect(c);
  e.child.reset();
}

}  // namespace detail

bool is_audio_file(const fs::path& path) {
  return detail::audio_name(path.filename().native());
}

}  // namespace tb::scan
