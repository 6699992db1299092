/*
 * Turns log records into one line each, with a UTC timestamp, level, target, message and
 * name=value fields, and sends them to stdout or to a replacement writer. write() drops records
 * below Info, builds the line with format_line() before taking the mutex, and emits it under the
 * mutex so that lines from several threads do not mix. It asks for colour only once install() has
 * run and the NO_COLOR rule allows it; until then lines still come out, but plain.
 */
#include "tb/base/log.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "tb/base/utf8.hpp"

namespace tb::log {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<bool> g_colours{false};
std::mutex g_mu;
std::function<void(std::string_view)> g_writer;

// The four-letter names carry a leading space, so each text fills five columns and the targets
// line up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

bool colours_from_env(const char* no_color) noexcept {
  if (no_color == nullptr || *no_color == '\0') return true;
  // A value that is not valid Unicode counts as not set.
  return !utf8::valid(no_color);
}

Status install() {
  bool expected = false;
  // The exchange lets exactly one caller set the flag, even when threads race; later callers get
  // the error and leave the colour choice alone.
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return Error(
        "Unable to install global subscriber: a global default trace dispatcher has already been set");
  }
  g_colours = colours_from_env(std::getenv("NO_COLOR"));
  return {};
}

bool installed() noexcept {
  return g_installed;
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colours) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, so a time before 1970 would land on the later second and give
  // negative micros. For -0.25 s the cast gives 0; stepping back to -1 leaves 750000.
  if (secs > t) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string out;
  out.reserve(96 + message.size());
  if (colours) out += "\x1b[2m";
  out += ts;
  if (colours) out += "\x1b[0m";
  out += ' ';
  if (colours) out += level_colour(level);
  out += level_text(level);
  if (colours) out += "\x1b[0m";
  out += ' ';
  if (colours) out += "\x1b[2m";
  out += target;
  out += ':';
  if (colours) out += "\x1b[0m";
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    if (colours) out += "\x1b[3m";
    out += f.name;
    if (colours) out += "\x1b[2m";
    out += '=';
    if (colours) out += "\x1b[0m";
    out += f.value;
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (level < Level::Info) return;  // the filter is fixed at INFO
  std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, fields, g_installed && g_colours);
  std::lock_guard lk(g_mu);
  // The writer gets the line without a newline and runs with the mutex held. It must not log or
  // replace the writer itself, as the mutex is not recursive.
  if (g_writer) {
    g_writer(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_writer_for_tests(std::function<void(std::string_view)> writer) {
  std::lock_guard lk(g_mu);
  g_writer = std::move(writer);
}

}  // namespace tb::log
