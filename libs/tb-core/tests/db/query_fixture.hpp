// A migrated library in a private folder, with a compact way to add tracks for the query tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db_test_util.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"

namespace tb::db::test {

// The first column of every row the statement gives, stepped to its end.
inline std::vector<int64_t> first_column(Statement& st) {
  std::vector<int64_t> out;
  for (;;) {
    auto more = st.step();
    EXPECT_TRUE(more.ok()) << more.error().full();
    if (!more.ok() || !*more) break;
    out.push_back(st.row().get_i64(0));
  }
  return out;
}

// `n` words drawn from `words`, joined by spaces.
inline std::string some_words(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[rng() % words.size()];
  return s;
}

class QueryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database(dir_.file("library.db"));
    ASSERT_TRUE(c.ok()) << c.error().full();
    db = std::move(c).value();
  }

  // Adds a track by upsert; `set` is an SQL assignment list applied afterwards (e.g. "loved = 1").
  int64_t add(const std::string& title, std::optional<std::string> artist = {},
              std::optional<std::string> album = {}, const std::string& set = "") {
    NewTrack t = new_track("/m/" + std::to_string(++n_) + ".flac", title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    auto id = upsert_track(db, t);
    EXPECT_TRUE(id.ok()) << id.error().full();
    if (!id.ok()) return -1;
    if (!set.empty()) exec_ok(db, "UPDATE tracks SET " + set + " WHERE id = " + std::to_string(*id));
    return *id;
  }

  static std::vector<int64_t> ids(const Result<std::vector<Track>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().full();
    std::vector<int64_t> out;
    if (r.ok())
      for (const auto& t : *r) out.push_back(t.id);
    return out;
  }
  static std::vector<std::string> titles(const Result<std::vector<Track>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().full();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& t : *r) out.push_back(t.title);
    return out;
  }

  TempDir dir_;
  Connection db;
  int n_ = 0;
};

}  // namespace tb::db::test
