// Full Unicode lower-casing (root locale), as the library's comparisons of names use it; invalid UTF-8
// bytes are kept as they are. SQL's LOWER folds A to Z only.
#pragma once

#include <string>
#include <string_view>

namespace tb::db {

std::string lower_case(std::string_view s);

}  // namespace tb::db
