/*
 * Compiles one input into an SQL statement, inspects the statement's text, then prepares, binds
 * and steps it on a small real database, aborting as soon as a step fails. Search lines and stored
 * rules take the same path and share one library that is opened on first use. Search lines are run
 * a second time through the public query function, which does its own compiling and binding.
 */
#include "query_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tb/core/db/advanced_search.hpp"
#include "tb/core/db/database.hpp"
#include "tb/core/db/library.hpp"
#include "tb/core/db/smart_rules.hpp"

namespace tb::fuzz {

namespace {

// The line may hold arbitrary bytes, so it is printed as hex escapes that survive a terminal or
// log.
[[noreturn]] void fail(const std::string& what, std::string_view line) {
  std::fprintf(stderr, "advanced search check failed: %s\nline (%zu bytes): ", what.c_str(), line.size());
  for (unsigned char c : line) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Built once, on the first call, and kept for the whole process, because opening a database for
// each input would be slow. mkdtemp overwrites the X characters in place, hence the writable
// string.
db::Connection& library() {
  static db::Connection conn = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    auto c = db::open_database(tmpl + "/library.db");
    if (!c.ok()) {
      std::fprintf(stderr, "cannot open the fuzz library: %s\n", c.error().full().c_str());
      std::abort();
    }
    // Six rows, one more than the limit of 5 bound below, so a limit that is ignored can show up.
    // The titles include LIKE wildcards (% and _), full-text operator words and a non-ASCII
    // letter.
    const char* titles[] = {"Blue Train", "Kind of Blue", "100% Pure", "a_b", "OR NEAR", "caf\xC3\xA9"};
    int i = 0;
    for (const char* t : titles) {
      db::NewTrack n;
      n.path = "/m/" + std::to_string(i++) + ".flac";
      n.title = t;
      n.artist = "Artist " + std::to_string(i);
      n.duration_ms = 1000;
      n.format = "FLAC";
      n.year = 1950 + i;
      if (!db::upsert_track(*c, n).ok()) std::abort();
    }
    return std::move(c).value();
  }();
  return conn;
}

// A constant time makes relative dates compile to the same values on each run, so a failing input
// can be reproduced.
int64_t fixed_clock() {
  return 1'700'000'000;
}

// The statement may hold only the fixed fragments: strip the two quoted literals it uses and check
// that no quote of any kind remains.
void check_text(const std::string& sql, std::string_view line) {
  std::string s = sql;
  for (std::string_view lit : {std::string_view("'%'"), std::string_view("'\\'")}) {
    for (size_t at; (at = s.find(lit)) != std::string::npos;) s.erase(at, lit.size());
  }
  // SQLite also accepts backticks and square brackets as quotes, and a semicolon would end the
  // statement.
  if (s.find_first_of("'\"`[;") != std::string::npos)
    fail("statement holds quoted or foreign text: " + sql, line);
  if (s.find('\0') != std::string::npos) fail("statement holds a NUL byte", line);
}

}  // namespace

void advanced_search_one(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  db::CompiledQuery q = db::compile_advanced_search(line, fixed_clock);
  check_text(q.sql, line);
  // Placeholders count from 1 and the limit comes last: two values take 1 and 2, the limit 3.
  if (q.limit_param != static_cast<int>(q.params.size()) + 1) fail("limit placeholder out of order", line);

  auto& c = library();
  auto st = c.prepare(q.sql);
  if (!st.ok()) fail("prepare: " + st.error().full() + ": " + q.sql, line);
  // SQLite reads an unbound placeholder as NULL without an error, so a wrong count has to be
  // caught here.
  if (st->parameter_count() != q.limit_param) fail("placeholders and values differ: " + q.sql, line);
  for (size_t i = 0; i < q.params.size(); ++i) {
    if (!st->bind(static_cast<int>(i) + 1, q.params[i]).ok()) fail("bind", line);
  }
  if (!st->bind(q.limit_param, std::string("5")).ok()) fail("bind limit", line);
  int rows = 0;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) fail("run: " + more.error().full() + ": " + q.sql, line);
    if (!*more) break;
    // The fifth row passes and the sixth aborts.
    if (++rows > 5) fail("limit not applied", line);
  }
  // The public entry too: same statement, the real clock.
  auto r = db::advanced_search_query(c, line, 3);
  if (!r.ok()) fail("advanced_search_query: " + r.error().full(), line);
  if (r->size() > 3) fail("limit not applied by advanced_search_query", line);
}

void smart_rules_one(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto rules = db::parse_rules_json(text);
  if (!rules.ok()) return;  // unreadable text is an error by design
  auto q = db::compile_rules(*rules, fixed_clock);
  // Rules can parse and still give no query; then there is nothing to run.
  if (!q) return;
  check_text(q->sql, text);
  if (q->limit_param != static_cast<int>(q->params.size()) + 1) fail("limit placeholder out of order", text);
  auto st = library().prepare(q->sql);
  if (!st.ok()) fail("prepare: " + st.error().full() + ": " + q->sql, text);
  if (st->parameter_count() != q->limit_param) fail("placeholders and values differ: " + q->sql, text);
  for (size_t i = 0; i < q->params.size(); ++i) {
    if (!st->bind(static_cast<int>(i) + 1, q->params[i]).ok()) fail("bind", text);
  }
  // The limit is bound as an integer here, but as text for a search line.
  if (!st->bind(q->limit_param, int64_t{5}).ok()) fail("bind limit", text);
  for (int rows = 0;;) {
    auto more = st->step();
    if (!more.ok()) fail("run: " + more.error().full() + ": " + q->sql, text);
    if (!*more) break;
    if (++rows > 5) fail("limit not applied", text);
  }
}

}  // namespace tb::fuzz
