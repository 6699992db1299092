# The daemon's installation: libarchive reads the release zip, OpenSSL digests it. The pinned release,
# its digest and the release hosts are values of the build (a generated header).
set(TAMBREL_SLSKD_VERSION "0.26.0" CACHE STRING "slskd release the program installs")
set(TAMBREL_SLSKD_SHA256 "" CACHE STRING
    "SHA-256 of slskd-<version>-linux-x64.zip, 64 lower-case hex digits (empty: the published digest alone)")
set(TAMBREL_SLSKD_RELEASES_BASE "https://github.com" CACHE STRING "host of the slskd release downloads")
set(TAMBREL_SLSKD_LATEST_BASE "https://api.github.com" CACHE STRING "host of the latest-release interface")
set(TAMBREL_SLSKD_RELEASE_BY_TAG_BASE "https://api.github.com" CACHE STRING
    "host of the release interface by tag, which publishes each asset's digest")
if(NOT TAMBREL_SLSKD_SHA256 STREQUAL "" AND NOT TAMBREL_SLSKD_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TAMBREL_SLSKD_SHA256 must be 64 lower-case hexadecimal digits")
endif()
string(LENGTH "${TAMBREL_SLSKD_SHA256}" TB_SLSKD_SHA256_LEN)
if(NOT TB_SLSKD_SHA256_LEN EQUAL 0 AND NOT TB_SLSKD_SHA256_LEN EQUAL 64)
  message(FATAL_ERROR "TAMBREL_SLSKD_SHA256 must be 64 lower-case hexadecimal digits")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/slskd_pin.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/slskd_pin.hpp @ONLY)
target_include_directories(tb-slsk PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
target_link_libraries(tb-slsk PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto)
