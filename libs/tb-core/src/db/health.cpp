#include "tb/core/db/health.hpp"

#include <array>

#include "row_read.hpp"

namespace tb::db {

namespace {

struct HealthCheck {
  const char* kind;
  const char* label;
  const char* detail;
  const char* sql;
};

constexpr std::array<HealthCheck, 9> kChecks{{
    {"missing_artist", "Missing artist", "no artist tag",
     "SELECT id, title, artist FROM tracks WHERE artist IS NULL OR artist = '' LIMIT 500"},
    {"missing_album", "Missing album", "no album tag",
     "SELECT id, title, artist FROM tracks WHERE album IS NULL OR album = '' LIMIT 500"},
    {"missing_year", "Missing year", "no year tag",
     "SELECT id, title, artist FROM tracks WHERE year IS NULL LIMIT 500"},
    {"missing_genre", "Missing genre", "no genre tag",
     "SELECT id, title, artist FROM tracks WHERE genre IS NULL OR genre = '' LIMIT 500"},
    {"zero_duration", "Zero duration", "duration could not be read",
     "SELECT id, title, artist FROM tracks WHERE duration_ms = 0 LIMIT 500"},
    {"generic_title", "Generic title", "title looks like a default file name",
     "SELECT id, title, artist FROM tracks WHERE title LIKE 'Track %' OR title LIKE 'Untitled%' "
     "OR title LIKE 'Audio Track%' LIMIT 500"},
    {"missing_art", "Missing artwork", "no embedded or cached artwork",
     "SELECT id, title, artist FROM tracks WHERE art_path IS NULL LIMIT 500"},
    {"unavailable", "Unavailable files", "file is on an unmounted volume; reconnect the drive and rescan",
     "SELECT id, title, artist FROM tracks WHERE unavailable = 1 LIMIT 500"},
    {"inconsistent_album_artist", "Inconsistent album artist", "album mixes multiple album artists",
     "SELECT t.id, t.title, t.artist FROM tracks t WHERE t.album IS NOT NULL AND t.album != '' AND t.album "
     "IN ( "
     "SELECT album FROM tracks WHERE album IS NOT NULL AND album != '' GROUP BY album "
     "HAVING COUNT(DISTINCT COALESCE(album_artist, artist, '')) > 1 ) LIMIT 500"},
}};

struct HealthRow {
  int64_t id;
  std::string title;
  std::optional<std::string> artist;
};

Result<HealthRow> health_row(const Row& r) {
  HealthRow h;
  TB_TRY_ASSIGN(h.id, r.i64(0));
  TB_TRY_ASSIGN(h.title, r.text(1));
  TB_TRY_ASSIGN(h.artist, r.opt_text(2));
  return h;
}

Result<std::vector<HealthRow>> run_health_check(Connection& c, const HealthCheck& check) {
  TB_TRY_ASSIGN(Statement st, c.prepare(check.sql));
  return detail::collect_rows(st, health_row, "", "");
}

void push_health_issues(std::vector<HealthIssue>& out, const HealthCheck& check,
                        std::vector<HealthRow> rows) {
  for (auto& r : rows) {
    out.push_back(
        HealthIssue{check.kind, check.label, r.id, std::move(r.title), std::move(r.artist), check.detail});
  }
}

}  // namespace

Result<std::vector<HealthIssue>> library_health_report(Connection& c) {
  std::vector<HealthIssue> out;
  for (const auto& check : kChecks) {
    TB_TRY_ASSIGN(auto rows, run_health_check(c, check));
    push_health_issues(out, check, std::move(rows));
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
  return j;
}

Json serialize_health_issues(const std::vector<HealthIssue>& list) {
  return json::array_of(list);
}

}  // namespace tb::db
