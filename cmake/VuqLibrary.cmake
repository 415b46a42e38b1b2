# vuq_library(NAME [DEPS ...]): the static library vuq_NAME from the .cpp files
# under src/ (subfolders included) with its public headers in include/.
function(vuq_library name)
  cmake_parse_arguments(arg "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(vuq_${name} STATIC ${sources})
  target_include_directories(vuq_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vuq_${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
endfunction()

# vuq_tests(NAME [TEST_FILTER EXPR] [DEPS ...]): the test program vuq_NAME_tests
# from the .cpp files under tests/ (subfolders included; shared test headers
# are found from tests/), registered with CTest one test case at a time, less
# those that EXPR names (see vuq_discover_tests).
function(vuq_tests name)
  if(NOT VUQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "TEST_FILTER" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  # The failing allocator goes into the programs that fail allocations, and
  # the memory tests, which replace the allocation functions, into programs
  # of their own: not into the tests.
  list(FILTER sources EXCLUDE REGEX "/tests/(failing_allocator|memory)/")
  if(NOT sources)
    return()
  endif()
  add_executable(vuq_${name}_tests ${sources})
  target_link_libraries(vuq_${name}_tests PRIVATE vuq_${name} ${arg_DEPS} GTest::gtest_main
                                                  GTest::gmock)
  target_include_directories(vuq_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  vuq_discover_tests(vuq_${name}_tests TEST_FILTER "${arg_TEST_FILTER}")
endfunction()

# vuq_discover_tests(TARGET): registers the GoogleTest cases of TARGET with
# CTest, run from this folder's build directory. Each case has a timeout,
# VUQ_TEST_TIMEOUT, so that a hang fails instead of stopping the run; the
# longest case takes well under a minute. The listing of the cases, which
# CTest runs when it starts, gets the same limit: CMake's own (5 seconds) is
# too short for a sanitizer build on a loaded machine, and a listing that
# times out stops the whole run.
set(VUQ_TEST_TIMEOUT 300 CACHE STRING "Seconds one test case may run before CTest fails it")
# `vuq_discover_tests(TARGET TEST_FILTER EXPR)` leaves out the cases that EXPR,
# a negative gtest filter, names, for the caller to register.
function(vuq_discover_tests target)
  cmake_parse_arguments(arg "" "TEST_FILTER" "" ${ARGN})
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${filter}
                       DISCOVERY_TIMEOUT ${VUQ_TEST_TIMEOUT}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT ${VUQ_TEST_TIMEOUT})
endfunction()

# vuq_test_case(TARGET NAME [PROPERTY VALUE]...): registers the GoogleTest case
# NAME of TARGET by itself, run as discovery runs its cases, with test
# properties that discovery cannot give a case when CMake runs (discovery
# happens when CTest does): a fixture, a cost, processors. The caller leaves
# the case out of discovery with TEST_FILTER. A name that selects no case
# fails instead of passing with nothing run.
function(vuq_test_case target name)
  add_test(NAME ${name} COMMAND ${target} --gtest_filter=${name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${VUQ_TEST_TIMEOUT}
                                          FAIL_REGULAR_EXPRESSION "Running 0 tests" ${ARGN})
endfunction()

# vuq_benchmark(NAME SOURCE [DEPS ...]): a Google Benchmark program; built with
# the project, run by hand.
function(vuq_benchmark name source)
  if(NOT VUQ_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} benchmark::benchmark_main)
endfunction()

# vuq_fuzzer(NAME SOURCE DEPS ...): a libFuzzer target (clang builds only, see
# scripts/fuzz.sh); fuzzers log through vuq-support/fuzz/quiet_log.hpp.
function(vuq_fuzzer name source)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/vuq-support/fuzz)
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
endfunction()
