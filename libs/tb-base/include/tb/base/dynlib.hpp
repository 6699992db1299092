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

}  // namespace tb::dynlib
