# The client's tests run against the daemon's stand-in.
target_compile_definitions(tb-slsk-client-tests PRIVATE SLSKD_STANDIN="$<TARGET_FILE:slskd-standin>")
target_include_directories(tb-slsk-client-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/standins/slskd)
add_dependencies(tb-slsk-client-tests slskd-standin)
