#pragma once
// A call's result as the client tests compare it: "<success>", or the error's message.
#include <string>

template <typename R>
std::string shown(const R& r) {
  return r.ok() ? std::string("<success>") : r.error().message();
}
