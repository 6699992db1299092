/*
 * Brings a database up to the known set of SQL scripts and records each one in schema_history. A
 * run creates that table if needed, reads and validates its rows, checks every row against the
 * known migrations by version, name and checksum, and only then applies what is pending in
 * ascending version order. Each script commits together with its own history row. The checksum and
 * the time text are persistent formats: what apply_one writes must be accepted by read_history on
 * the next run.
 */
#include "tb/core/db/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "db/embedded_migrations.hpp"
#include "tb/base/log.hpp"
#include "tb/base/siphash.hpp"

namespace tb::db {

namespace {
constexpr std::string_view kLogTarget = "tambrel_lib::db::migrations";

// A schema_history row after validation. The applied_on text is checked while reading but not
// kept, because no later comparison needs it.
struct Applied {
  int32_t version;
  std::string name;
  uint64_t checksum;
};

// Version 3 with name add_index gives V3__add_index, the form make_migration parses. Rows and
// Migration objects share it, so both sides of a mismatch message read alike.
std::string full_name_of(int32_t version, std::string_view name) {
  return "V" + std::to_string(version) + "__" + std::string(name);
}

// The whole text must be consumed: "12a" stops before the end and gives nullopt, as do an empty
// text, a sign and a value above 2^64 - 1.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A range reaching past the end gives false instead of an out-of-bounds read, so is_rfc3339 can
// call this before it has tested the length.
bool digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The shape the runner writes: YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z (an offset instead of Z is accepted too).
bool is_rfc3339(std::string_view s) {
  // The length test must stay ahead of the direct indexing. Twenty is the 19 characters through
  // the seconds plus at least one for the zone.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  // Index 19 is the first character after the seconds, where either a fraction or the zone begins.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot without a digit after it, as in "00.Z", is refused.
    if (i == start) return false;
  }
  std::string_view rest = s.substr(i);
  if (rest == "Z" || rest == "z") return true;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2) && rest[3] == ':' &&
         digits(rest, 4, 2);
}

// Ascending order matters to run_migrations, which takes the last element as the highest applied
// version. One unreadable row fails the whole read, so no migration runs on a partly understood
// history.
Result<std::vector<Applied>> read_history(Connection& conn) {
  TB_TRY_ASSIGN(
      Statement st,
      conn.prepare("SELECT version, name, applied_on, checksum FROM schema_history ORDER BY version ASC"));
  std::vector<Applied> out;
  for (;;) {
    TB_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    Row r = st.row();
    TB_TRY_ASSIGN(int64_t version, r.i64(0));
    // Tested before the narrowing cast below, which would otherwise turn a large value into a
    // different version.
    if (version < INT32_MIN || version > INT32_MAX) {
      return Error("history version " + std::to_string(version) + " is not a 32-bit integer");
    }
    TB_TRY_ASSIGN(std::string name, r.text(1));
    TB_TRY_ASSIGN(std::string applied_on, r.text(2));
    if (!is_rfc3339(applied_on)) {
      return Error("applied_on of version " + std::to_string(version) +
                   " is not an RFC 3339 time: " + applied_on);
    }
    // The checksum is decimal text (it can exceed 2^63); an INTEGER cell reads back as the same digits.
    auto t = r.type(3);
    if (t != ValueType::Text && t != ValueType::Integer) {
      return Error("checksum of version " + std::to_string(version) + " has type " + type_name(t));
    }
    auto sum = parse_u64(r.get_text(3));
    if (!sum) {
      return Error("checksum of version " + std::to_string(version) + " is not an unsigned decimal number");
    }
    out.push_back({static_cast<int32_t>(version), std::move(name), *sum});
  }
  return out;
}

// Logs the failure with the migration's name, then returns a new error holding the cause as text.
// The name appears only in the log entry, not in the returned message.
Error update_error(const Migration& m, const Error& cause) {
  log::write(log::Level::Error, kLogTarget, "migration failed",
             {{"migration", m.full_name()}, {"error", cause.full()}});
  return Error("`error applying update`, `" + cause.full() + "`");
}

// The script and its history row share one transaction, so a script is never recorded without its
// effects or kept without its record. Each early return drops the uncommitted transaction, which
// rolls it back.
Status apply_one(Connection& conn, const Migration& m) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Deferred);
  if (!tx.ok()) return update_error(m, tx.error());
  if (auto s = conn.exec(m.sql); !s.ok()) return update_error(m, s.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down rather than toward zero keeps the nanosecond remainder non-negative: 0.25 s
  // before 1970 becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string applied_on = rfc3339_utc(secs.count(), static_cast<uint32_t>(nanos));
  // The lambda gives the TB_TRY macros somewhere to return to, so that every failure in it still
  // goes through update_error.
  auto insert = [&]() -> Status {
    TB_TRY_ASSIGN(Statement st,
                  conn.prepare("INSERT INTO schema_history (version, name, applied_on, checksum) "
                               "VALUES (?1, ?2, ?3, ?4)"));
    TB_TRY(st.bind_i64(1, m.version));
    TB_TRY(st.bind_text(2, m.name));
    TB_TRY(st.bind_text(3, applied_on));
    TB_TRY(st.bind_text(4, std::to_string(m.checksum)));
    return st.run();
  };
  if (auto s = insert(); !s.ok()) return update_error(m, s.error());
  if (auto s = tx->commit(); !s.ok()) return update_error(m, s.error());
  // Logged only after the commit has succeeded, so the entry never reports work that was rolled
  // back.
  log::write(log::Level::Info, kLogTarget, "applied migration", {{"migration", m.full_name()}});
  return {};
}
}  // namespace

std::string Migration::full_name() const {
  return full_name_of(version, name);
}

// The order of the parts, the separators and the zero keys are all part of the stored format.
// Changing any of them would make migrations already applied look different and stop
// run_migrations. The 0xFF byte cannot occur in UTF-8 text, so it marks where the name ends and
// the version begins.
uint64_t migration_checksum(std::string_view name, int32_t version, std::string_view sql) noexcept {
  SipHasher13 h(0, 0);
  const char ff = static_cast<char>(0xFF);
  h.update(name);
  h.update(std::string_view(&ff, 1));
  auto u = static_cast<uint32_t>(version);
  // Shifts fix the byte order whatever the machine: version 258 is hashed as the bytes 2, 1, 0, 0.
  char le[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
  h.update(std::string_view(le, 4));
  h.update(sql);
  h.update(std::string_view(&ff, 1));
  return h.finish();
}

// Splits at the first double underscore, so later ones stay in the name. For V12__add_index, sep
// is 3, the version text is the two characters from index 1, and the name starts at index 5. Both
// the version text and the name must be non-empty.
Result<Migration> make_migration(std::string_view full_name, std::string sql) {
  auto sep = full_name.find("__");
  if (full_name.size() < 4 || full_name[0] != 'V' || sep == std::string_view::npos || sep < 2 ||
      sep + 2 >= full_name.size()) {
    return Error("malformed migration name: " + std::string(full_name));
  }
  int32_t version = 0;
  auto digits_part = full_name.substr(1, sep - 1);
  // from_chars stops quietly at the first character it cannot use, so the end pointer is compared
  // as well; V1a__x fails there.
  auto [p, ec] = std::from_chars(digits_part.data(), digits_part.data() + digits_part.size(), version);
  if (ec != std::errc() || p != digits_part.data() + digits_part.size()) {
    return Error("malformed migration version: " + std::string(full_name));
  }
  Migration m;
  m.version = version;
  m.name = std::string(full_name.substr(sep + 2));
  m.sql = std::move(sql);
  m.checksum = migration_checksum(m.name, m.version, m.sql);
  return m;
}

// Built on the first call, with initialization guarded by the language against concurrent callers.
// The returned reference stays valid until static destruction.
const std::vector<Migration>& embedded_migrations() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> v;
    for (const auto& s : detail::embedded_scripts()) {
      auto m = make_migration(s.file_stem, std::string(s.sql));
      assert(m.ok() && "embedded migration file names are V<n>__<name>.sql");
      if (m.ok()) v.push_back(std::move(m).value());
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    return v;
  }();
  return all;
}

// Writes a fraction only when there is one and trims its trailing zeros: 500000000 ns gives ".5"
// and 0 gives none. The result has the shape is_rfc3339 expects.
std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (nanos != 0) {
    char frac[16];
    // Zero padding keeps the place value: 5000000 becomes 005000000 and is trimmed to .005. The
    // modulo caps the field at nine digits.
    std::snprintf(frac, sizeof frac, "%09u", nanos % 1000000000u);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

// Takes its own copy because it sorts it. The pending list later points into this vector, so it
// must not be changed after the sort.
Status run_migrations(Connection& conn, std::vector<Migration> migrations) {
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const auto& a, const auto& b) { return a.version < b.version; });

  auto assert_table = [&]() -> Status {
    TB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    TB_TRY(
        conn.exec("CREATE TABLE IF NOT EXISTS schema_history(version int4 PRIMARY KEY, name VARCHAR(255), "
                  "applied_on VARCHAR(255), checksum VARCHAR(255));"));
    return tx.commit();
  };
  if (auto s = assert_table(); !s.ok())
    return std::move(s).error().context("error asserting migrations table");

  auto read = [&]() -> Result<std::vector<Applied>> {
    TB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    TB_TRY_ASSIGN(std::vector<Applied> rows, read_history(conn));
    TB_TRY(tx.commit());
    return rows;
  };
  auto applied_r = read();
  if (!applied_r.ok()) return std::move(applied_r).error().context("error getting applied migrations");
  const auto& applied = *applied_r;

  auto find = [&](int32_t version) -> const Migration* {
    for (const auto& m : migrations) {
      if (m.version == version) return &m;
    }
    return nullptr;
  };
  // All applied rows are compared before any script runs, so a mismatch leaves the schema as it
  // was.
  for (const auto& a : applied) {
    const Migration* m = find(a.version);
    if (!m) {
      // With versions 1 to 5 known, a stored 7 takes the kSchemaNewer branch with 5 as its value,
      // while a stored 3 that is not known gets the plain error. Sorting makes back() the highest
      // known version.
      Error e("migration " + full_name_of(a.version, a.name) + " is missing from the filesystem");
      // A version past every one known here: a later program wrote the file.
      if (migrations.empty() || a.version > migrations.back().version)
        std::move(e).tagged(kSchemaNewer, migrations.empty() ? 0 : migrations.back().version);
      return e;
    }
    if (m->name != a.name || m->checksum != a.checksum) {
      return Error("applied migration " + full_name_of(a.version, a.name) +
                   " is different than filesystem one " + m->full_name());
    }
  }

  // With no history the value is -1, so a migration numbered 0 can still be applied.
  int64_t current = applied.empty() ? -1 : applied.back().version;
  auto recorded = [&](int32_t version) {
    return std::any_of(applied.begin(), applied.end(),
                       [&](const Applied& a) { return a.version == version; });
  };
  std::vector<const Migration*> pending;
  for (const auto& m : migrations) {
    if (recorded(m.version)) continue;
    for (const Migration* p : pending) {
      if (p->version == m.version && p->name == m.name && p->checksum == m.checksum) {
        return Error("migration " + m.full_name() + " is repeated, migration versions must be unique");
      }
    }
    // Refuses to fill a gap out of order: with 1 and 3 recorded and 1, 2 and 3 known, version 2
    // ends the run here.
    if (m.version <= current) return Error("migration " + m.full_name() + " is missing from the filesystem");
    pending.push_back(&m);
  }
  if (pending.empty()) return {};

  log::write(log::Level::Info, kLogTarget, "applying migrations",
             {{"current_version", std::to_string(current)}, {"pending", std::to_string(pending.size())}});
  // Stops at the first failure. Scripts committed before it stay applied, and the next run
  // continues after them.
  for (const Migration* m : pending) TB_TRY(apply_one(conn, *m));
  return {};
}

Status run_migrations(Connection& conn) {
  return run_migrations(conn, embedded_migrations());
}

}  // namespace tb::db
