// Fixtures for the mover and organiser tests: a private folder, small files with known bytes, and a
// real library database whose tracks point at them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/track_queries.hpp"
#include "tb/core/files/organize.hpp"

namespace tb::files::test {

class TempDir {
 public:
  explicit TempDir(const std::string& parent = std::filesystem::temp_directory_path().string()) {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and
    // path_ is set only afterwards.
    std::string tmpl = parent + "/tb-files-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in " + parent);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent folders first, since ofstream does not, and replaces the content of an
// existing file.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened also reads as "", so use exists() to tell a missing file from an
// empty one.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow links, so a dangling link still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A library database in `dir` with a way to run steps on it as the application would.
struct Library {
  db::Connection conn;
  explicit Library(const std::string& file) : conn(open(file)) {}
  static db::Connection open(const std::string& file) {
    auto c = db::open_database(file);
    if (!c) throw std::runtime_error(c.error().full());
    return std::move(*c);
  }
  // The returned callable holds the this pointer, so the Library must outlive it and stay at the
  // same address.
  WithDb with_db() {
    return [this](const std::function<Status(db::Connection&)>& fn) { return fn(conn); };
  }
  int64_t add(const std::string& path, const std::string& title, std::optional<std::string> album = {},
              std::optional<uint32_t> track_no = {}) {
    db::NewTrack n;
    n.path = path;
    n.title = title;
    n.album = std::move(album);
    n.album_artist = "Band";
    n.track_no = track_no;
    n.format = "FLAC";
    auto id = db::upsert_track(conn, n);
    if (!id) throw std::runtime_error(id.error().full());
    return *id;
  }
  std::string path_of(int64_t id) {
    auto t = db::get_track(conn, id);
    if (!t || !*t) return "<none>";
    return (*t)->path;
  }
};

}  // namespace tb::files::test
