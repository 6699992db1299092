# Scanning and tags: TagLib for tags and stream properties, OpenSSL for the SHA-256 of art file names.
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
find_package(OpenSSL REQUIRED)
target_link_libraries(tb-core PRIVATE PkgConfig::TAGLIB OpenSSL::Crypto)
# The scan tests write their fixtures' tags with TagLib itself.
cmake_language(DEFER CALL tb_scan_test_deps)
function(tb_scan_test_deps)
  if(TARGET tb-core-scan-tests)
    target_link_libraries(tb-core-scan-tests PRIVATE PkgConfig::TAGLIB)
  endif()
endfunction()
