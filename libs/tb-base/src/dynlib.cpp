/*
 * Opens shared libraries at run time and turns the loader's failures into error values, or into a
 * text kept for a later warning.
 */
#include "tb/base/dynlib.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "tb/base/log.hpp"

namespace tb::dynlib {

Result<void*> open(const std::string& soname) {
  // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_NODELETE keeps
  // function pointers valid even after a dlclose.
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* why = dlerror();
    return Error("cannot load " + soname + ": " + (why ? why : "unknown error"));
  }
  return h;
}

Result<void*> function(void* handle, const std::string& soname, const char* name) {
  void* f = dlsym(handle, name);
  if (!f) return Error("cannot load " + soname + ": no function " + name);
  return f;
}

void called_without(const char* library, const std::string& why) {
  std::fprintf(stderr, "tambrel: %s called without its library: %s\n", library, why.c_str());
  std::abort();
}

void* Loaded::open_for(const std::string& soname) {
  auto h = open(soname);
  if (h) return *h;
  // Kept in the object, because the null returned below carries no reason.
  error = h.error().message();
  return nullptr;
}

void Loaded::warn_unless_ok(std::string_view log_target, std::string_view message) const {
  if (!ok()) log::warn(log_target, message, {{"error", error}});
}

}  // namespace tb::dynlib
