// The migration scripts compiled into the program (generated at build time from migrations/*.sql).
#pragma once

#include <span>
#include <string_view>

namespace tb::db::detail {

struct EmbeddedScript {
  std::string_view file_stem;  // "V1__initial"
  std::string_view sql;        // the script byte for byte
};

std::span<const EmbeddedScript> embedded_scripts() noexcept;

}  // namespace tb::db::detail
