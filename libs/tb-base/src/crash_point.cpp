/*
 * Kills the process with SIGKILL on the nth passage of one named point, when two environment
 * variables ask for it. The request is read once, at the first call, and kept.
 */
#include "tb/base/crash_point.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tb {

namespace {

struct Asked {
  std::string name;
  long nth = 0;  // 0: no crash asked for
};

Asked read_asked() {
  Asked a;
  const char* hooks = std::getenv("TAMBREL_TEST_HOOKS");
  const char* at = std::getenv("TAMBREL_TEST_CRASH_AT");
  if (!hooks || std::string_view(hooks) != "1" || !at) return a;
  const std::string_view v(at);
  // The last '#' parts name and count: "save#3" dies on the third passage of "save".
  const auto hash = v.rfind('#');
  if (hash == std::string_view::npos || hash == 0) return a;
  const long n = std::strtol(std::string(v.substr(hash + 1)).c_str(), nullptr, 10);
  if (n <= 0) return a;
  a.name = std::string(v.substr(0, hash));
  a.nth = n;
  return a;
}

}  // namespace

void crash_point(std::string_view name) {
  static const Asked asked = read_asked();
  static std::atomic<long> passed{0};
  if (asked.nth == 0 || name != asked.name) return;
  if (passed.fetch_add(1) + 1 == asked.nth) ::raise(SIGKILL);
}

}  // namespace tb
