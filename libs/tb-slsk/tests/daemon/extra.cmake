# The daemon's tests serve releases with cpp-httplib and run the daemon's stand-in as `slskd`.
target_link_libraries(tb-slsk-daemon-tests PRIVATE PkgConfig::HTTPLIB tb-standin-release)
target_compile_definitions(tb-slsk-daemon-tests PRIVATE SLSKD_STANDIN="$<TARGET_FILE:slskd-standin>")
add_dependencies(tb-slsk-daemon-tests slskd-standin)
