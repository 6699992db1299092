/*
 * Watches folders through inotify and calls a rescan function once changes have settled. A
 * notifier thread reads the events, adds watches for new folders and signals a shared Channel when
 * a change matters. A second, detached thread waits on that Channel until a quiet period passes,
 * then rescans. It can outlive the watcher, which is why the Channel is held by shared_ptr.
 */
#include "tb/core/scan/watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tb/core/scan/scanner.hpp"
#include "text_util.hpp"

namespace tb::scan {

namespace fs = std::filesystem;

namespace {

// An unbounded channel of empty signals: a count and a closed flag.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  uint64_t pending = 0;
  bool closed = false;

  void send() {
    {
      std::lock_guard lk(m);
      if (closed) return;
      ++pending;
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(m);
      closed = true;
    }
    cv.notify_all();
  }
};

// Takes its arguments by value because it runs detached. The watcher's destructor does not wait
// for it, so whatever rescan refers to must live until a running call returns.
void debounce_loop(std::shared_ptr<Channel> ch, std::function<void()> rescan,
                   std::chrono::milliseconds quiet) {
  std::unique_lock lk(ch->m);
  for (;;) {
    ch->cv.wait(lk, [&] { return ch->pending > 0 || ch->closed; });
    if (ch->closed) return;
    ch->pending = 0;
    // Quiet period: every further signal starts the window again.
    for (;;) {
      // With a quiet time of 500 ms, signals at 0, 300 and 600 ms lead to one rescan at about 1100
      // ms. A steady flow of signals keeps putting it off.
      const bool woke = ch->cv.wait_until(lk, std::chrono::steady_clock::now() + quiet,
                                          [&] { return ch->pending > 0 || ch->closed; });
      if (ch->closed) return;  // the pending rescan goes with the watcher
      if (!woke) break;
      ch->pending = 0;
    }
    // Unlocked so that send never waits for a scan; signals arriving meanwhile raise pending and
    // bring another round.
    lk.unlock();
    rescan();
    lk.lock();
  }
}

// IN_ONLYDIR makes the watch fail with ENOTDIR on anything but a folder, which watch_tree uses to
// recognise a plain file.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct LibraryWatcher::Impl {
  int fd = -1;
  int stop_fd = -1;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unordered_map<int, std::string> dirs;  // watch descriptor → folder path; notifier thread only
  std::vector<std::pair<dev_t, ino_t>> skip;  // folders never watched, by their identity
  std::thread notifier;

  // The order matters: the write wakes poll, the join ends all use of the descriptors, and only
  // then are they closed. If setup failed there is no thread to join.
  ~Impl() {
    if (notifier.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      notifier.join();
    }
    channel->close();
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches a folder and every folder below it (links are not followed). Fails only for the top one.
  Status watch_tree(const std::string& path, bool top) {
    // Only folders found below a top one are tested; a folder asked for by name is watched even if
    // it is in skip.
    if (!top && !skip.empty()) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0)
        for (const auto& [dev, ino] : skip)
          if (st.st_dev == dev && st.st_ino == ino) return {};
    }
    // The watch goes before the listing: a subfolder made in between shows up in an event or in
    // the listing, while the other order would leave a gap.
    const int wd = ::inotify_add_watch(fd, path.c_str(), kMask);
    if (wd < 0) {
      if (!top) return {};
      // A plain file can be a music folder too; it is watched through its own descriptor.
      const int err = errno;
      if (err == ENOTDIR) {
        const int fwd = ::inotify_add_watch(fd, path.c_str(), kMask & ~IN_ONLYDIR);
        if (fwd >= 0) {
          dirs[fwd] = path;
          return {};
        }
      }
      return Error(detail::os_error(err));
    }
    // inotify gives a folder already watched its old descriptor again, so this renews the path
    // instead of adding a second entry.
    dirs[wd] = path;
    DIR* d = ::opendir(path.c_str());
    if (!d) return {};
    std::vector<std::string> subs;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string child = path + "/" + e->d_name;
      bool dir = e->d_type == DT_DIR;
      // Some filesystems do not report the type; lstat keeps links from being followed here too.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (dir) subs.push_back(child);
    }
    ::closedir(d);
    // Recursing after closedir keeps at most one directory handle open, however deep the tree.
    for (const auto& s : subs) (void)watch_tree(s, false);
    return {};
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: something changed, so a scan is due.
      channel->send();
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;
    const std::string base = it->second;
    // The kernel has dropped this watch, so its descriptor no longer stands for the folder.
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    const bool self = ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF);
    const std::string path = (ev.len > 0 && !self) ? base + "/" + ev.name : base;
    // Files put into the folder before its watch existed raise no events of their own; the
    // folder's event passes the filter below and the rescan finds them.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) (void)watch_tree(path, false);
    ChangeKind kind = ChangeKind::Other;
    if (ev.mask & IN_CREATE)
      kind = ChangeKind::Create;
    else if (ev.mask & (IN_DELETE | IN_DELETE_SELF))
      kind = ChangeKind::Remove;
    else if (ev.mask & (IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF))
      kind = ChangeKind::Modify;
    if (watcher_event_passes(kind, {fs::path(path)}, (ev.mask & IN_ISDIR) != 0)) channel->send();
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;  // notifier errors are dropped
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        handle(*ev);
        // Records vary in length: ev->len counts the name with its padding and is 0 when there is
        // none.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
};

// Apart from audio files, a name without an extension counts, as it may be a folder: "Album" and
// ".hidden" do, ".a.b" does not.
bool watcher_path_relevant(const fs::path& path) {
  if (is_audio_file(path)) return true;
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return true;
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || (dot == 0 && name.find('.', 1) == std::string::npos);
}

bool watcher_event_passes(ChangeKind kind, const std::vector<fs::path>& paths, bool is_dir) {
  if (kind == ChangeKind::Other) return false;
  // Folders pass under any name; by its name alone "Vol. 2" would look like a file with an
  // extension.
  if (is_dir && !paths.empty()) return true;
  for (const auto& p : paths)
    if (watcher_path_relevant(p)) return true;
  return false;
}

LibraryWatcher::LibraryWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LibraryWatcher::~LibraryWatcher() = default;

Result<std::unique_ptr<LibraryWatcher>> start_library_watcher(const std::vector<fs::path>& folders,
                                                              std::function<void()> rescan,
                                                              std::chrono::milliseconds quiet,
                                                              const std::vector<fs::path>& skip) {
  auto impl = std::make_unique<LibraryWatcher::Impl>();
  for (const auto& p : skip) {
    struct stat st {};
    // stat follows links, so a skip path that is a link stands for its target folder. Paths that
    // are missing or no folder are ignored.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) impl->skip.emplace_back(st.st_dev, st.st_ino);
  }
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->fd < 0 || impl->stop_fd < 0)
    return Error(detail::os_error(errno)).context("creating filesystem watcher");
  for (const auto& f : folders) {
    // On failure the watches made so far go with `impl`.
    if (auto s = impl->watch_tree(f.string(), true); !s.ok())
      return std::move(s).error().context("watching " + f.string());
  }
  // Started only after all folders are watched, so dirs and skip need no lock.
  impl->notifier = std::thread([p = impl.get()] { p->run(); });
  std::thread(debounce_loop, impl->channel, std::move(rescan), quiet).detach();
  return std::unique_ptr<LibraryWatcher>(new LibraryWatcher(std::move(impl)));
}

}  // namespace tb::scan
