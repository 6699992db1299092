// Libraries opened with their first use instead of linked, so a start loads none of what they bring.
#pragma once

#include <string>
#include <string_view>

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

  // Opens `soname` for the table (the handle answered is null, and the error says why, when it cannot
  // be opened).
  void* open_for(const std::string& soname);
  // Logs a table that could not be filled, once, as `message` with the error.
  void warn_unless_ok(std::string_view log_target, std::string_view message) const;
};

// The table of one library's functions: `soname` opened, then `lookup(table, handle)` finds each
// function (a null handle finds none, and the open's error stays); a failure is logged under
// `log_target` as `message`.
template <typename Table, typename Lookup>
Table load(const std::string& soname, std::string_view log_target, std::string_view message, Lookup lookup) {
  Table t;
  void* handle = t.open_for(soname);
  lookup(t, handle);
  t.warn_unless_ok(log_target, message);
  return t;
}

}  // namespace tb::dynlib
