# Settings: toml++ header-only (the packaged shared library is built without the TOML 1.1 features the
# reader accepts), libsecret for the credential store.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tb-core PRIVATE PkgConfig::LIBSECRET)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/load.cpp PROPERTIES
  COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_ENABLE_UNRELEASED_FEATURES=1;TOML_EXCEPTIONS=1")
