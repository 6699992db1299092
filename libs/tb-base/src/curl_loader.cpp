// libcurl is opened with the first request, not linked: with the TLS, Kerberos, LDAP and SSH libraries it
// brings, it is some twenty shared objects that every start would otherwise load before its first
// answer. Each function below keeps libcurl's own signature (the compiler holds it to the header) and
// calls the library's, looked up once. When the library cannot be opened, the handle constructors answer
// null and initialisation fails, as they do when the library itself cannot start.
#define CURL_DISABLE_TYPECHECK  // the option-checking macros would rename the functions defined here
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "tb/base/dynlib.hpp"

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::http";
constexpr const char* kSoname = "libcurl.so.4";

#define TB_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)       \
  X(curl_easy_getinfo)       \
  X(curl_easy_init)          \
  X(curl_easy_perform)       \
  X(curl_easy_reset)         \
  X(curl_easy_setopt)        \
  X(curl_easy_strerror)      \
  X(curl_free)               \
  X(curl_global_init)        \
  X(curl_slist_append)       \
  X(curl_slist_free_all)     \
  X(curl_url)                \
  X(curl_url_cleanup)        \
  X(curl_url_get)            \
  X(curl_url_set)

struct Api : tb::dynlib::Loaded {
#define TB_CURL_FIELD(fn) decltype(&::fn) fn = nullptr;
  TB_CURL_FUNCTIONS(TB_CURL_FIELD)
#undef TB_CURL_FIELD
};

const Api& api_state() {
  static const Api api =
      tb::dynlib::load<Api>(kSoname, kLogTarget, "cannot load the HTTP library", [](Api& a, void* handle) {
#define TB_CURL_LOOKUP(fn) a.find(handle, kSoname, #fn, a.fn);
        TB_CURL_FUNCTIONS(TB_CURL_LOOKUP)
#undef TB_CURL_LOOKUP
      });
  return api;
}

// For the functions that take a handle or list only a loaded library made.
const Api& api() {
  const Api& a = api_state();
  a.require("libcurl");
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& a = api_state();
  return a.ok() ? a.curl_global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init(void) {
  const Api& a = api_state();
  return a.ok() ? a.curl_easy_init() : nullptr;
}
CURLU* curl_url(void) {
  const Api& a = api_state();
  return a.ok() ? a.curl_url() : nullptr;
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const Api& a = api_state();
  return a.ok() ? a.curl_slist_append(list, data) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (list) api().curl_slist_free_all(list);
}
void curl_easy_cleanup(CURL* curl) {
  api().curl_easy_cleanup(curl);
}
CURLcode curl_easy_perform(CURL* curl) {
  return api().curl_easy_perform(curl);
}
void curl_easy_reset(CURL* curl) {
  api().curl_easy_reset(curl);
}
const char* curl_easy_strerror(CURLcode code) {
  return api().curl_easy_strerror(code);
}
void curl_free(void* p) {
  if (p) api().curl_free(p);
}
void curl_url_cleanup(CURLU* handle) {
  api().curl_url_cleanup(handle);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return api().curl_url_get(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return api().curl_url_set(handle, what, part, flags);
}

// The one argument after the option is read as the type the option's number says it is, as libcurl
// itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api& a = api();
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int kind = static_cast<int>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, void (*)(void)));
  } else if (kind == CURLOPTTYPE_OFF_T) {
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {  // object, string, list and blob pointers
    rc = a.curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().curl_easy_getinfo(curl, info, out);
}

}  // extern "C"
