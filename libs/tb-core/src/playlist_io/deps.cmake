# Playlist files: pugixml reads the XML property lists of the iTunes/Music library import.
pkg_check_modules(TB_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(tb-core PRIVATE PkgConfig::TB_PUGIXML)
# The import tests tag their audio fixtures with TagLib, like the scan tests.
cmake_language(DEFER CALL tb_playlist_io_test_deps)
function(tb_playlist_io_test_deps)
  if(TARGET tb-core-playlist_io-tests)
    target_link_libraries(tb-core-playlist_io-tests PRIVATE PkgConfig::TAGLIB)
  endif()
endfunction()
