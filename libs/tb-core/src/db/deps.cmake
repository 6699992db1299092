# ICU: Unicode White_Space and full case mapping for the query languages.
if(NOT TARGET PkgConfig::TB_ICU)
  pkg_check_modules(TB_ICU REQUIRED IMPORTED_TARGET icu-uc)
endif()
target_link_libraries(tb-core PRIVATE PkgConfig::TB_ICU)
