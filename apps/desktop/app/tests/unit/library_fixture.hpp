// A real library database in a private folder, an AppState around it, and calls through the command
// table exactly as the shell makes them (name, JSON arguments, answer or error text).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/state.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/player/output.hpp"

namespace tbtest {

// A file's bytes ("" when it cannot be read), and a file written with the bytes given.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Answer {
  bool ok = false;
  tb::Json value;     // when ok
  std::string error;  // when not
};

// A track of the fixture; unset optionals stay NULL. `extra` is SQL run for the new row (columns that
// the import never writes: loved, rating, last_played, date_added, lyrics), with ?1 bound to its id.
struct T {
  std::string path;
  std::string title;
  std::optional<std::string> artist = {}, album = {}, album_artist = {}, genre = {};
  std::optional<uint32_t> year = {}, track_no = {}, disc_no = {};
  std::string format = "MP3";
  std::string extra = {};
};

class Library {
 public:
  Library() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-lib-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto conn = tb::db::open_database((dir_ / "library.db").string());
    if (!conn) throw std::runtime_error(conn.error().full());
    tb::app::PlayerController player(std::make_shared<tb::player::PlayerEventChannel>(),
                                     std::make_shared<tb::player::ManualOutput>());
    state_ = std::make_shared<tb::app::AppState>(tb::app::AppConfig{}, std::move(*conn), std::move(player));
  }
  ~Library() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  tb::app::AppState& state() { return *state_; }

  int64_t add(const T& t) {
    tb::db::NewTrack n;
    n.path = t.path;
    n.title = t.title;
    n.artist = t.artist;
    n.album = t.album;
    n.album_artist = t.album_artist;
    n.genre = t.genre;
    n.year = t.year;
    n.track_no = t.track_no;
    n.disc_no = t.disc_no;
    n.format = t.format;
    n.duration_ms = 1000;
    auto conn = state_->db.lock();
    auto id = tb::db::upsert_track(*conn, n);
    if (!id) throw std::runtime_error(id.error().full());
    if (!t.extra.empty()) exec_with_id(*conn, t.extra, *id);
    return *id;
  }
  void sql(const std::string& s) {
    auto conn = state_->db.lock();
    auto r = conn->exec(s);
    if (!r) throw std::runtime_error(s + ": " + r.error().full());
  }

  Answer call(std::string_view name, const tb::Json& args = tb::Json::object()) {
    const tb::app::Command* c = tb::app::find_command(name);
    if (!c) return {false, nullptr, "no such command"};
    tb::app::Call call{nullptr, c->name, args, false, state_};
    auto r = tb::app::run_command(*c, call);
    if (!r) return {false, nullptr, r.error().message()};
    return {true, std::move(*r), {}};
  }
  // The answer's array of tracks reduced to one field each (titles by default).
  std::vector<std::string> field(const Answer& a, const char* key = "title") {
    std::vector<std::string> out;
    if (!a.ok || !a.value.is_array()) {
      out.push_back("<" + (a.ok ? a.value.dump() : a.error) + ">");
      return out;
    }
    for (const auto& t : a.value)
      out.push_back(t[key].is_string() ? t[key].get<std::string>() : t[key].dump());
    return out;
  }

 private:
  static void exec_with_id(tb::db::Connection& c, const std::string& sql, int64_t id) {
    auto st = c.prepare(sql);
    if (!st) throw std::runtime_error(sql + ": " + st.error().full());
    (void)st->bind(1, id);
    auto r = st->run();
    if (!r) throw std::runtime_error(sql + ": " + r.error().full());
  }
  std::filesystem::path dir_;
  std::shared_ptr<tb::app::AppState> state_;
};

// A command call of a table of cases, with what the case expects: the argument its refusal names, or its
// error's text.
struct CallCase {
  const char* name;
  tb::Json args;
  const char* expected;
};

// Each call is refused, before it does anything, for the argument its case names.
inline void expect_refused_for(Library& lib, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    auto a = lib.call(c.name, c.args);
    ASSERT_FALSE(a.ok) << c.name << " " << c.args.dump();
    EXPECT_EQ(
        a.error.rfind(std::string("invalid args `") + c.expected + "` for command `" + c.name + "`: ", 0), 0u)
        << a.error;
  }
}

// Each call fails with its case's text, and that alone.
inline void expect_errors(Library& lib, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    auto a = lib.call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " answered " << a.value.dump();
    EXPECT_EQ(a.error, c.expected) << c.name;
  }
}

}  // namespace tbtest
