# Shared build rules: warnings, sanitizers and the helpers every package uses.

find_package(PkgConfig REQUIRED)
include(CheckLinkerFlag)

# A compiler cache when one is installed. Entries are keyed on paths relative
# to the source root and not on the build directory, so a fresh clone in
# another folder reuses the objects an earlier build of the same sources made.
option(NUVREL_CCACHE "Use ccache as the compiler launcher when it is installed" ON)
find_program(NUVREL_CCACHE_PROGRAM ccache)
if(NUVREL_CCACHE AND NUVREL_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{CCACHE_DIR})
    set(nuvrel_ccache_dir "$ENV{CCACHE_DIR}")
  else()
    set(nuvrel_ccache_dir "$ENV{HOME}/.cache/nuvrel-ccache")
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_DIR=${nuvrel_ccache_dir}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=3G
      CCACHE_COMPILERCHECK=content
      # The tests' precompiled header: its macros and its fresh timestamp
      # would otherwise keep every test from the cache.
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${NUVREL_CCACHE_PROGRAM})
endif()

add_library(nuvrel_options INTERFACE)
target_compile_options(nuvrel_options INTERFACE -Wall -Wextra -Wpedantic)
# g++ 12 reports std::string/std::optional false positives of these two only
# when optimising; the unoptimised, warning-as-error test build keeps them on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(nuvrel_options INTERFACE -Wno-maybe-uninitialized -Wno-restrict)
endif()
if(NUVREL_WERROR)
  target_compile_options(nuvrel_options INTERFACE -Werror)
endif()
if(NUVREL_SANITIZE)
  # Line tables are all a sanitizer report needs for file:line; full debug
  # information doubles the code-generation time of the test build.
  target_compile_options(nuvrel_options INTERFACE -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(nuvrel_options INTERFACE -fsanitize=address,undefined)
  # The test build links some 160 executables, each with its own copy of the
  # instrumented libraries. A position-dependent executable drops the
  # relocation table the sanitizers' check data needs (a quarter of each
  # binary), and compressed line tables shrink the rest: about a third less
  # disk, which a shared build machine may not have to spare.
  target_link_options(nuvrel_options INTERFACE -no-pie)
  check_linker_flag(CXX -Wl,--compress-debug-sections=zlib NUVREL_HAVE_COMPRESSED_DEBUG)
  if(NUVREL_HAVE_COMPRESSED_DEBUG)
    target_link_options(nuvrel_options INTERFACE -Wl,--compress-debug-sections=zlib)
  endif()
endif()
target_include_directories(nuvrel_options INTERFACE ${PROJECT_SOURCE_DIR})
# __FILE__ (in every test assertion) names a source by its path from the
# source root, not by the clone's folder: otherwise no two clones share a
# test object in the compiler cache.
target_compile_options(nuvrel_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Unity builds: each target's sources are compiled a batch at a time as one
# translation unit, so the headers nearly every file includes (GoogleTest,
# nlohmann/json, base/) are parsed, and their templates compiled, once per
# batch rather than once per file. Batches never span targets, so building
# one test still builds only what it needs. Files of one batch share a
# translation unit: two of them may not define the same name in an anonymous
# namespace or as a static function. Adding a file can move files into a new
# batch; a clash then fails as "redefinition of '...{anonymous}::Name'" with
# the other definition's file in the note: rename the file-local helper, or
# share it when the logic is the same. The batches are listed in
# build/<preset>/<package>/CMakeFiles/<target>.dir/Unity/. NUVREL_UNITY=OFF
# builds file by file.
option(NUVREL_UNITY "Compile each target's sources in batches (unity build)" ON)
set(NUVREL_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")

# One precompiled header shared by every test binary: GoogleTest, GoogleMock
# and nlohmann/json, which nearly every test includes. Built once (by the
# first test target's directory) and reused by all, since the tests share
# their compile flags; a test whose flags differ fails on -Winvalid-pch.
option(NUVREL_TEST_PCH "Precompile the test frameworks' headers once for all tests" ON)
function(nuvrel_test_pch target)
  if(NOT NUVREL_TEST_PCH)
    return()
  endif()
  if(NOT TARGET nuvrel_test_pch)
    find_package(nlohmann_json 3.11 REQUIRED)
    set(src ${PROJECT_BINARY_DIR}/nuvrel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "")
    add_library(nuvrel_test_pch OBJECT ${src})
    target_link_libraries(nuvrel_test_pch PRIVATE nuvrel_options GTest::gmock GTest::gtest
                                                  nlohmann_json::nlohmann_json)
    target_precompile_headers(nuvrel_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                              <nlohmann/json.hpp>)
  endif()
  target_precompile_headers(${target} REUSE_FROM nuvrel_test_pch)
endfunction()

# A faster linker for the many sanitizer test binaries when one is installed:
# auto picks mold, then lld, else the compiler's default; a name forces that
# linker, and "default" keeps the compiler's own.
set(NUVREL_LINKER auto CACHE STRING "Linker: auto, mold, lld or default")
set_property(CACHE NUVREL_LINKER PROPERTY STRINGS auto mold lld default)
set(nuvrel_linker_candidates)
if(NUVREL_LINKER STREQUAL "auto")
  set(nuvrel_linker_candidates mold lld)
elseif(NOT NUVREL_LINKER STREQUAL "default")
  set(nuvrel_linker_candidates ${NUVREL_LINKER})
endif()
set(nuvrel_linker_used default)
foreach(linker IN LISTS nuvrel_linker_candidates)
  check_linker_flag(CXX -fuse-ld=${linker} NUVREL_HAVE_LINKER_${linker})
  if(NUVREL_HAVE_LINKER_${linker})
    set(nuvrel_linker_used ${linker})
    add_link_options(-fuse-ld=${linker})
    if(linker STREQUAL "mold")
      # By default mold returns early and leaves a child to finish; the build
      # step then ends with all of the link's work done and counted.
      add_link_options(-Wl,--no-fork)
    endif()
    break()
  endif()
endforeach()
if(NOT NUVREL_LINKER MATCHES "^(auto|default)$" AND nuvrel_linker_used STREQUAL "default")
  message(FATAL_ERROR "NUVREL_LINKER=${NUVREL_LINKER}: the compiler cannot link with it")
endif()
message(STATUS "Linker: ${nuvrel_linker_used}")

function(nuvrel_unity target)
  if(NUVREL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NUVREL_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Target name of a package directory: base/errors -> nuvrel_base_errors.
function(nuvrel_target_name out dir)
  string(REPLACE "/" "_" name "${dir}")
  set(${out} "nuvrel_${name}" PARENT_SCOPE)
endfunction()

# nuvrel_library(SOURCES a.cpp b.cpp DEPS nuvrel_base_errors ...)
# Builds the static library of the current package directory.
function(nuvrel_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  nuvrel_target_name(target "${dir}")
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    nuvrel_unity(${target})
    target_link_libraries(${target} PUBLIC nuvrel_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE nuvrel_options ${ARG_DEPS})
  endif()
endfunction()

# nuvrel_test(name [EACH_TEST] [TIMEOUT seconds] SOURCES x_test.cpp DEPS ...)
# One test binary, registered as one CTest entry named <package>_<name>.
function(nuvrel_test name)
  if(NOT NUVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EACH_TEST" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # Bounds a binary only against a hang: on a busy machine the sanitizers'
  # build of a long binary runs for many minutes.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  nuvrel_target_name(pkg "${dir}")
  set(target ${pkg}_${name})
  add_executable(${target} ${ARG_SOURCES})
  nuvrel_unity(${target})
  nuvrel_test_pch(${target})
  target_link_libraries(${target} PRIVATE nuvrel_options ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ARG_EACH_TEST)
    # One ctest entry per test, listed when ctest runs, so that the tests of
    # one long binary still run in parallel. Listing starts a sanitizer
    # build, which a busy machine can hold past the default five seconds, and
    # a listing that times out fails the whole ctest run.
    include(GoogleTest)
    gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
