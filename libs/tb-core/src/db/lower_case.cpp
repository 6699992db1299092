/*
 * Forwards to the internal Unicode helper, keeping that header out of callers' includes.
 */
#include "tb/core/db/lower_case.hpp"

#include "unicode.hpp"

namespace tb::db {

std::string lower_case(std::string_view s) {
  return detail::to_lower(s);
}

}  // namespace tb::db
