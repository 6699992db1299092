#include "tb/core/db/health.hpp"

#include <sys/stat.h>

#include <array>

#include "row_read.hpp"

namespace tb::db {

namespace {

struct HealthCheck {
  const char* kind;
  const char* label;
  const char* detail;
  const char* from;  // the FROM clause of its statement, without the word
};

// The head of every check's statement: the columns of its tracks, in the order health_row reads them.
constexpr const char* kSelect = "SELECT id, title, artist, duration_ms, rating, loved, track_no FROM ";

constexpr std::array<HealthCheck, 9> kChecks{{
    {"missing_artist", "Missing artist", "no artist tag",
     "tracks WHERE artist IS NULL OR artist = '' LIMIT 500"},
    {"missing_album", "Missing album", "no album tag", "tracks WHERE album IS NULL OR album = '' LIMIT 500"},
    {"missing_year", "Missing year", "no year tag", "tracks WHERE year IS NULL LIMIT 500"},
    {"missing_genre", "Missing genre", "no genre tag", "tracks WHERE genre IS NULL OR genre = '' LIMIT 500"},
    {"zero_duration", "Zero duration", "duration could not be read",
     "tracks WHERE duration_ms = 0 LIMIT 500"},
    {"generic_title", "Generic title", "title looks like a default file name",
     "tracks WHERE title LIKE 'Track %' OR title LIKE 'Untitled%' "
     "OR title LIKE 'Audio Track%' LIMIT 500"},
    {"missing_art", "Missing artwork", "no embedded or cached artwork",
     "tracks WHERE art_path IS NULL LIMIT 500"},
    {"unavailable", "Unavailable files", "file is on an unmounted volume; reconnect the drive and rescan",
     "tracks WHERE unavailable = 1 LIMIT 500"},
    {"inconsistent_album_artist", "Inconsistent album artist", "album mixes multiple album artists",
     "tracks t WHERE t.album IS NOT NULL AND t.album != '' AND t.album "
     "IN ( "
     "SELECT album FROM tracks WHERE album IS NOT NULL AND album != '' GROUP BY album "
     "HAVING COUNT(DISTINCT COALESCE(album_artist, artist, '')) > 1 ) LIMIT 500"},
}};

// The issue of one flagged track, without its check's kind, label and detail.
Result<HealthIssue> health_row(const Row& r) {
  HealthIssue h;
  TB_TRY_ASSIGN(h.track_id, r.i64(0));
  TB_TRY_ASSIGN(h.title, r.text(1));
  TB_TRY_ASSIGN(h.artist, r.opt_text(2));
  TB_TRY_ASSIGN(h.duration_ms, detail::read_u64(r, 3));
  TB_TRY_ASSIGN(h.rating, r.u32(4));
  TB_TRY_ASSIGN(h.loved, r.flag(5));
  TB_TRY_ASSIGN(h.track_no, r.opt_u32(6));
  return h;
}

Result<std::vector<HealthIssue>> run_health_check(Connection& c, const HealthCheck& check) {
  TB_TRY_ASSIGN(Statement st, c.prepare(std::string(kSelect) + check.from));
  return detail::collect_rows(st, health_row, "", "");
}

void push_health_issues(std::vector<HealthIssue>& out, const HealthCheck& check,
                        std::vector<HealthIssue> rows) {
  for (auto& r : rows) {
    r.kind = check.kind;
    r.label = check.label;
    r.detail = check.detail;
    out.push_back(std::move(r));
  }
}

// The check's statement without its row limit, counting instead of listing.
std::string count_statement(const HealthCheck& check) {
  std::string from = check.from;
  constexpr std::string_view kLimit = " LIMIT 500";
  if (from.ends_with(kLimit)) from.resize(from.size() - kLimit.size());
  return "SELECT COUNT(*) FROM " + from;
}

// Tracks whose file is gone, wherever it lay: also under a folder no longer scanned, whose tracks no
// scan looks at again. Tracks marked unavailable have their own check. Not a statement: each file is
// looked at.
constexpr HealthCheck kMissingFile{"missing_file", "Missing files",
                                   "the file is gone; remove the track from the library or put the file back",
                                   nullptr};

// The tracks with a missing file, up to `limit` of them listed (all without a limit), and in `count`
// how many there are.
Result<std::vector<HealthIssue>> missing_files(Connection& c, std::optional<size_t> limit, size_t* count) {
  TB_TRY_ASSIGN(Statement st, c.prepare(std::string(kSelect) + "tracks WHERE unavailable = 0 ORDER BY id"));
  TB_TRY_ASSIGN(Statement paths, c.prepare("SELECT id, path FROM tracks WHERE unavailable = 0 ORDER BY id"));
  std::vector<HealthIssue> out;
  size_t n = 0;
  // The paths first, then the issue rows of those found gone, both in id order.
  std::vector<int64_t> gone;
  for (;;) {
    TB_TRY_ASSIGN(bool more, paths.step());
    if (!more) break;
    const Row r = paths.row();
    if (r.type(1) != ValueType::Text) continue;
    const std::string path(r.get_text(1));
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) == 0) continue;
    ++n;
    if (!limit || gone.size() < *limit) gone.push_back(r.get_i64(0));
  }
  if (count) *count = n;
  if (gone.empty() || (limit && *limit == 0)) return out;
  size_t next = 0;
  for (;;) {
    TB_TRY_ASSIGN(bool more, st.step());
    if (!more || next == gone.size()) break;
    if (st.row().get_i64(0) != gone[next]) continue;
    ++next;
    TB_TRY_ASSIGN(HealthIssue h, health_row(st.row()));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

Result<std::vector<HealthCount>> library_health_counts(Connection& c) {
  std::vector<HealthCount> out;
  for (const auto& check : kChecks) {
    TB_TRY_ASSIGN(Statement st, c.prepare(count_statement(check)));
    TB_TRY_ASSIGN(bool row, st.step());
    const int64_t n = row ? st.row().get_i64(0) : 0;
    if (n > 0) out.push_back({check.kind, check.label, check.detail, n});
    if (std::string_view(check.kind) == "unavailable") {
      size_t gone = 0;
      TB_TRY(missing_files(c, size_t{0}, &gone));
      if (gone > 0)
        out.push_back(
            {kMissingFile.kind, kMissingFile.label, kMissingFile.detail, static_cast<int64_t>(gone)});
    }
  }
  return out;
}

Json to_json(const HealthCount& h) {
  Json j = Json::object();
  j["kind"] = h.kind;
  j["label"] = h.label;
  j["detail"] = h.detail;
  j["count"] = h.count;
  return j;
}

Json serialize_health_counts(const std::vector<HealthCount>& list) {
  return json::array_of(list);
}

Result<std::vector<HealthIssue>> library_health_report(Connection& c) {
  std::vector<HealthIssue> out;
  for (const auto& check : kChecks) {
    TB_TRY_ASSIGN(auto rows, run_health_check(c, check));
    push_health_issues(out, check, std::move(rows));
    if (std::string_view(check.kind) == "unavailable") {
      TB_TRY_ASSIGN(auto gone, missing_files(c, size_t{500}, nullptr));
      push_health_issues(out, kMissingFile, std::move(gone));
    }
  }
  return out;
}

Json to_json(const HealthIssue& h) {
  Json j = Json::object();
  j["kind"] = h.kind;
  j["label"] = h.label;
  j["track_id"] = h.track_id;
  j["title"] = h.title;
  j["artist"] = json::opt(h.artist);
  j["detail"] = h.detail;
  j["duration_ms"] = h.duration_ms;
  j["rating"] = h.rating;
  j["loved"] = h.loved;
  j["track_no"] = json::opt(h.track_no);
  return j;
}

Json serialize_health_issues(const std::vector<HealthIssue>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
