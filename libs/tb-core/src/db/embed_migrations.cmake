# cmake -DOUT=<file.cpp> -DFILES=<a.sql;b.sql;...> -P embed_migrations.cmake
# Writes every script as an array of bytes, untouched, with its file name (without ".sql").
set(body "")
set(table "")
set(i 0)
foreach(f ${FILES})
  get_filename_component(stem ${f} NAME_WE)
  file(READ ${f} hex HEX)
  file(SIZE ${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char s${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${stem}\", std::string_view(s${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the migration scripts; do not edit.
#include <span>
#include <string_view>

#include \"db/embedded_migrations.hpp\"

namespace tb::db::detail {
namespace {
${body}
const EmbeddedScript scripts[] = {
${table}};
}  // namespace

std::span<const EmbeddedScript> embedded_scripts() noexcept { return scripts; }
}  // namespace tb::db::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
