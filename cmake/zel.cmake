# Helpers shared by every CMakeLists.txt of the tree.

function(zel_collect_subdirectories)
  foreach(top IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${top})
      file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt)
      list(SORT lists)
      foreach(l IN LISTS lists)
        get_filename_component(dir ${l} DIRECTORY)
        add_subdirectory(${dir})
      endforeach()
    endif()
  endforeach()
endfunction()

# zel_library(NAME SOURCES... [DEPS libs...])
function(zel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# zel_test(NAME SOURCES... [DEPS libs...] [LABELS ...]): one GoogleTest binary,
# each case its own CTest test so that ctest -j spreads them.
function(zel_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# zel_fuzzer(NAME SOURCES... [DEPS libs...]): a libFuzzer target, run briefly by
# the test script from its clang build.
function(zel_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(ZEL_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${name})
  elseif(ZEL_FUZZ_BIN_DIR AND ZEL_TESTS)
    # Run the clang-built fuzzer for a short while as an ordinary test.
    add_test(NAME fuzz.${name}
      COMMAND ${ZEL_FUZZ_BIN_DIR}/${name} -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=1)
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()

# zel_bench(NAME SOURCES... [DEPS libs...])
function(zel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
