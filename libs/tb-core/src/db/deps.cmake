# ICU: Unicode White_Space and full case mapping for the query languages.
if(NOT TARGET PkgConfig::TB_ICU)
  pkg_check_modules(TB_ICU REQUIRED IMPORTED_TARGET icu-uc)
endif()
target_link_libraries(tb-core PRIVATE PkgConfig::TB_ICU)

# The migration scripts are compiled in byte for byte (their checksums cover every byte, CRLF included):
# a build step turns each migrations/*.sql into a byte array of a generated source file.
file(GLOB TB_MIGRATION_SQL CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrations/*.sql)
set(TB_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${TB_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TB_MIGRATIONS_CPP} "-DFILES=${TB_MIGRATION_SQL}"
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  DEPENDS ${TB_MIGRATION_SQL} ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  COMMENT "Embedding migration scripts"
  VERBATIM)
target_sources(tb-core PRIVATE ${TB_MIGRATIONS_CPP})
