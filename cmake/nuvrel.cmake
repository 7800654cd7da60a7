# Shared build rules: warnings, sanitizers and the helpers every package uses.

find_package(PkgConfig REQUIRED)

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
      CCACHE_MAXSIZE=8G
      CCACHE_COMPILERCHECK=content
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
endif()
target_include_directories(nuvrel_options INTERFACE ${PROJECT_SOURCE_DIR})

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
    target_link_libraries(${target} PUBLIC nuvrel_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE nuvrel_options ${ARG_DEPS})
  endif()
endfunction()

# nuvrel_test(name SOURCES x_test.cpp DEPS ...)
# One test binary, registered as one CTest entry named <package>_<name>.
function(nuvrel_test name)
  if(NOT NUVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  nuvrel_target_name(pkg "${dir}")
  set(target ${pkg}_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE nuvrel_options ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 300)
endfunction()
