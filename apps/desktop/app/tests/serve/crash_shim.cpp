// Preloaded into the program by the rename crash tests: kills the process with SIGKILL before or after the
// n-th call of rename, unlink or rmdir whose path (the target, for a rename) holds a given text, so a test
// reaches a step of a run exactly, with the program itself unchanged.
//   TB_CRASH_AT="<before|after>:<rename|unlink|rmdir>:<text>:<n>"
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Rule {
  bool after = false;
  std::string call, text;
  long nth = 0;  // 0: no rule
};

Rule read_rule() {
  Rule r;
  const char* v = std::getenv("TB_CRASH_AT");
  if (!v) return r;
  std::string s(v);
  const auto a = s.find(':'), b = s.find(':', a + 1), c = s.rfind(':');
  if (a == std::string::npos || b == std::string::npos || c <= b) return r;
  r.after = s.substr(0, a) == "after";
  r.call = s.substr(a + 1, b - a - 1);
  r.text = s.substr(b + 1, c - b - 1);
  r.nth = std::atol(s.c_str() + c + 1);
  return r;
}

const Rule& rule() {
  static const Rule r = read_rule();
  return r;
}

// Whether this call is the one to die at.
bool chosen(const char* call, const char* path) {
  static std::atomic<long> seen{0};
  const Rule& r = rule();
  if (r.nth <= 0 || r.call != call || !path || !std::strstr(path, r.text.c_str())) return false;
  return seen.fetch_add(1) + 1 == r.nth;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

template <typename Call>
int around(const char* call, const char* path, Call real) {
  const bool die = chosen(call, path);
  if (die && !rule().after) ::kill(::getpid(), SIGKILL);
  const int rc = real();
  if (die) ::kill(::getpid(), SIGKILL);
  return rc;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return around("rename", to, [&] { return real(from, to); });
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return around("rename", to, [&] { return real(fd1, from, fd2, to); });
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return around("rename", to, [&] { return real(fd1, from, fd2, to, flags); });
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  return around("unlink", path, [&] { return real(path); });
}

int rmdir(const char* path) {
  static auto real = next<int (*)(const char*)>("rmdir");
  return around("rmdir", path, [&] { return real(path); });
}
}
