find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
include(CheckLinkerFlag)

# lld links the large test programs several times faster than the default linker; without it the
# default one is used.
check_linker_flag(CXX -fuse-ld=lld TB_HAVE_LLD)
if(TB_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# tb_test_target(<target> [UNOPTIMISED])
# A test program, or a piece of one, built with less than the program: line tables instead of full debug
# information in the RelWithDebInfo build. A failure's backtrace keeps its files and lines; the full
# types would double the compile time of a test file. UNOPTIMISED (the gtest programs) also compiles the
# test code itself without optimisation, which more than halves the compile time of a test file: the
# code under test lives in the libraries, built as the program is. Stand-ins keep the optimiser, since
# they serve the program at its own pace.
function(tb_test_target name)
  cmake_parse_arguments(T "UNOPTIMISED" "" "" ${ARGN})
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(T_UNOPTIMISED)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
    # Test files compile in batches: most of a test file's compile time is the headers it shares with the
    # others. A fixture of a file's own may then live in an unnamed namespace of an "included" file.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tb_add_tests(<name> DIR <dir> LIBS <libs...>)
# One gtest binary from every *.cpp in <dir>; each test case becomes a ctest entry.
function(tb_add_tests name)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE TB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tb_test_target(${name} UNOPTIMISED)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
