// Libraries opened with their first use instead of linked, so a start loads none of what they bring.
#pragma once

#include <string>

#include "tb/base/result.hpp"

namespace tb::dynlib {

// Opens `soname` for the life of the process (never closed: threads or objects it made may outlive any
// caller); the error says which library and why.
Result<void*> open(const std::string& soname);

// The function `name` of an opened library; the error says which library lacks it.
Result<void*> function(void* handle, const std::string& soname, const char* name);

// For a call that takes a handle only a loaded library made, reached without it: a fault of ours.
[[noreturn]] void called_without(const char* library, const std::string& why);

// The base of a library's table of functions, filled once: the first failure to open the library or to
// find one of them, and the lookup that keeps it.
struct Loaded {
  std::string error;  // empty once every function was found
  bool ok() const { return error.empty(); }

  // Sets `fn` to the function `name` of `handle`, unless an earlier step failed (then nothing is looked
  // up and the first error stays).
  template <typename Fn>
  void find(void* handle, const std::string& soname, const char* name, Fn& fn) {
    if (!ok()) return;
    auto f = function(handle, soname, name);
    if (f)
      fn = reinterpret_cast<Fn>(*f);
    else
      error = f.error().message();
  }

  // For the calls that take a handle only the loaded library made.
  void require(const char* library) const {
    if (!ok()) called_without(library, error);
  }
};

}  // namespace tb::dynlib
