# libjpeg-turbo and libpng for the album-art thumbnails (wrapped in image_codec.cpp only).
pkg_check_modules(TB_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(TB_PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(tb-app PRIVATE PkgConfig::TB_JPEG PkgConfig::TB_PNG)
