// The file-system watcher: inotify watches over every music folder and all its subfolders (new ones
// are watched as they appear), a filter that lets through changes of audio files and extension-less
// names, and a debounce thread that calls the rescan callback once changes have stopped for the quiet
// period (2 s). A folder created or moved in is watched and always counts as a change. It never reads
// tags or touches the database.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::scan {

enum class ChangeKind { Create, Modify, Remove, Other };

// Whether a change of a file with this name may matter to the library: an audio file, or a name
// without an extension. cover.jpg and "notes.txt" do not.
bool watcher_path_relevant(const std::filesystem::path& path);

// Whether one change event passes the filter: a create, modify or remove of a directory (whatever its
// name: "Vol. 2" is an album folder, not a file with an extension), or of a relevant file path.
bool watcher_event_passes(ChangeKind kind, const std::vector<std::filesystem::path>& paths,
                          bool is_dir = false);

class LibraryWatcher {
 public:
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;
  // Stops the notifier; the debounce thread then ends by itself without calling the callback again.
  ~LibraryWatcher();

  struct Impl;

 private:
  friend Result<std::unique_ptr<LibraryWatcher>> start_library_watcher(
      const std::vector<std::filesystem::path>&, std::function<void()>, std::chrono::milliseconds,
      const std::vector<std::filesystem::path>&);
  explicit LibraryWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Watches every folder recursively, except the `skip` folders met below them (known by the folder
// itself, as the scan passes them by). Errors: "creating filesystem watcher", "watching {}" (a folder
// that does not exist; then no folder stays watched). `rescan` runs on the debounce thread.
Result<std::unique_ptr<LibraryWatcher>> start_library_watcher(
    const std::vector<std::filesystem::path>& folders, std::function<void()> rescan,
    std::chrono::milliseconds quiet = std::chrono::seconds(2),
    const std::vector<std::filesystem::path>& skip = {});

}  // namespace tb::scan
