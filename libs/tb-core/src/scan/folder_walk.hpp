// The walk of the scanned folders: the audio files below them, each with its size and time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tb::scan::detail {

// The file's modification time in Unix seconds; 0 before 1970.
int64_t unix_mtime(const struct stat& st);

// Whether a final path component names an audio file: is_audio_file for a name in hand.
bool audio_name(std::string_view name);

// The walk: depth first in the order the file system lists entries, links below the given folder
// neither entered nor collected. Each file's size and time are read as it is listed, through the open
// folder, so a file costs one look-up by its own name and the scan needs no second one. The folders
// are listed on a few threads (a listing is system calls, most of the walk's time) into a tree that
// is then read back in order. Folders that could not be listed are remembered, so the clean-up can
// leave the tracks under them alone.
class Walk {
 public:
  // A collected file's information: `ok` false when it could not be read.
  struct Info {
    int64_t size = 0;
    int64_t mtime = 0;
    bool ok = false;
  };
  std::vector<std::string> files;
  std::vector<Info> info;  // one per file
  std::vector<std::string> unlisted;

  void run(const std::vector<std::filesystem::path>& roots, const std::vector<std::filesystem::path>& skip,
           unsigned threads);

 private:
  struct Listing;
  // A file (with its information) or a folder (with its listing), under its full path.
  struct Entry {
    std::string path;
    Info info;
    std::unique_ptr<Listing> child;
  };
  struct Listing {
    std::string path;
    std::vector<Entry> entries;
    bool unlisted = false;  // the folder could not be listed, or not to the end
  };

  static Info info_of(int rc, const struct stat& st);

  // A folder to pass by, known by its device and inode: another spelling of its path, or a link to
  // a folder above it given as a root, still meets the same folder.
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  bool skipped(const struct stat& st) const;
  bool skipped(int dfd, const char* name) const;

  static Entry folder_entry(std::string path);
  // Lists one folder; its subfolders are handed back to be listed in turn.
  void list(Listing& l, std::vector<Listing*>& found) const;
  // Lists every queued folder and the folders found below them, on this thread and up to
  // `threads` - 1 others.
  void list_all(unsigned threads);
  // The tree read back depth first, in listing order.
  void collect(Entry& e);

  std::vector<Listing*> queue_;
  std::vector<FileId> skip_;
  size_t listed_ = 0;  // files in the listings
};

}  // namespace tb::scan::detail
