// Small helpers for the database tests: a private temporary folder and one-value queries.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tb/core/db/sqlite.hpp"
#include "tb/core/db/track.hpp"

namespace tb::db::test {

// The wall clock in whole seconds, as the rows store it.
inline int64_t now() {
  return static_cast<int64_t>(std::time(nullptr));
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-db-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& rel) const { return (std::filesystem::path(path_) / rel).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first column of the first row as text ("NULL" for NULL); fails the test on error.
inline std::string scalar(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().full());
  if (!st.ok()) return "<error>";
  auto more = st->step();
  EXPECT_TRUE(more.ok()) << sql << ": " << (more.ok() ? "" : more.error().full());
  if (!more.ok() || !*more) return "<no row>";
  auto r = st->row();
  if (r.type(0) == ValueType::Null) return "NULL";
  return std::string(r.get_text(0));
}

// Every row's first column, as text.
inline std::vector<std::string> column(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return out;
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more.ok()) << sql;
    if (!more.ok() || !*more) break;
    out.emplace_back(st->row().get_text(0));
  }
  return out;
}

inline void exec_ok(Connection& c, const std::string& sql) {
  auto s = c.exec(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error().full();
}

inline NewTrack new_track(const std::string& path, const std::string& title) {
  NewTrack t;
  t.path = path;
  t.title = title;
  t.duration_ms = 180000;
  t.format = "FLAC";
  return t;
}

}  // namespace tb::db::test
