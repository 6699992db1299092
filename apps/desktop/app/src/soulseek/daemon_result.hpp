// A daemon call's outcome as a command's Result: the error answers with its display text.
#pragma once

#include <utility>

#include "tb/base/result.hpp"
#include "tb/slsk/error.hpp"

namespace tb::app::detail {

template <typename T>
Result<T> daemon_answer(slsk::SlskResult<T> r) {
  if (!r) return r.error().to_error();
  return std::move(r).value();
}
inline Status daemon_answer(slsk::SlskResult<void> r) {
  if (!r) return r.error().to_error();
  return {};
}

}  // namespace tb::app::detail
