// The storing of the tracks' pictures as art files, shared between the tracks of one picture.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::scan::detail {

// The pictures one scan stored most recently, each with its art file. Most covers are shared by the
// tracks of an album, which the walk lists together: the art file of a later track with the same picture
// becomes a second name of the first one's file instead of a second copy of the bytes. A picture is
// recognised by its size and a hash of a few samples of it, then compared byte for byte, so only equal
// pictures ever share a file; one met again after many others is written again. Each track keeps its own
// art file name; nothing rewrites an art file in place, so the names never need to differ in content.
// The scan's readers store art side by side: the first of them to meet a picture writes it while the
// others with the same picture wait for its name.
class ArtShare {
 public:
  // The picture's art file at `dest`: a second name of the file stored for the same picture, else a file
  // written here (its bytes then kept, to be compared). Any thread.
  Status store(const std::filesystem::path& art_dir, const std::filesystem::path& dest,
               std::string_view data);

 private:
  // At most this many pictures, and this many of their bytes, are kept to be compared.
  static constexpr size_t kKept = 16, kKeptBytes = 16 << 20;

  // A hash of 64 slices of 16 bytes spread over the picture (the whole of a small one). Pictures of one
  // encoder share their first bytes, so the slices reach to the end.
  static size_t sample_hash(std::string_view d);

  struct Stored {
    size_t key;
    std::shared_ptr<const std::string> bytes;
    std::string path;  // empty while its reader writes it
  };
  std::mutex mu_;
  std::condition_variable written_cv_;
  std::list<Stored> recent_;  // oldest first
  size_t kept_bytes_ = 0;
};

// The art step of the import: the art file's path, written unless a file of that name exists. With a
// share, a picture stored before for another track gives its file a second name.
Result<std::optional<std::string>> store_art(const std::filesystem::path& art_dir,
                                             const std::string& path_text, std::string_view picture,
                                             const std::optional<std::string>& mime, ArtShare* share);

}  // namespace tb::scan::detail
