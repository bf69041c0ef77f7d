# ds_library(name SRCS ... DEPS ...): the static library ds_<name>, aliased ds::<name>.
# Includes start at the repository root.
function(ds_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT A_SRCS)  # headers only, so far
    add_library(ds_${name} INTERFACE)
    target_include_directories(ds_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(ds_${name} INTERFACE ${A_DEPS})
    add_library(ds::${name} ALIAS ds_${name})
    return()
  endif()
  add_library(ds_${name} STATIC ${A_SRCS})
  add_library(ds::${name} ALIAS ds_${name})
  target_include_directories(ds_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(ds_${name} PUBLIC ${A_DEPS})
  target_compile_options(ds_${name} PRIVATE -Werror=return-type)
endfunction()

# ds_check_locks(name): Clang checks the locks of ds_<name>'s members annotated with what
# guards them (foundation/core/Mutex.h); other compilers build it as before.
function(ds_check_locks name)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(ds_${name} PRIVATE -Wthread-safety)
  endif()
endfunction()

# ds_test(name SRCS ... DEPS ... [LABEL label]): one GoogleTest executable, its cases
# registered with CTest (under the label, when one is given).
function(ds_test name)
  cmake_parse_arguments(A "" "LABEL" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock ds_test_main)
  # GoogleTest, GoogleMock and the standard headers, parsed once per executable instead of once
  # per file: a third to nearly half of a test file's compile time.
  if(DS_TSAN)
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/ThreadSanitizerTimedWaits.h)
    set_target_properties(${name} PROPERTIES DS_TIMED_WAITS_IN_PCH ON)
  endif()
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/Precompiled.h)
  # Linked at a fixed address: CTest starts the executable once per case, and a
  # position-independent one spends a third of its start-up relocating itself under ASan.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  set(properties TIMEOUT 300)
  if(A_LABEL)
    list(APPEND properties LABELS ${A_LABEL})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# ds_bench(name SRCS ... DEPS ...): a Google Benchmark executable, never run as a test.
function(ds_bench name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# The sources of a folder and its subfolders: every .cpp below it, so that modules can be
# added without touching the list and no file can go unbuilt.
macro(ds_glob var)
  file(GLOB_RECURSE ${var} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
endmacro()
