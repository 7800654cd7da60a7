# Writes the build-information header: the release version given to the build
# and the module version of this checkout (project version and git revision).
find_package(Git QUIET)
set(module_version "(devel)")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev)
    set(module_version "v${PROJECT_VERSION}-${rev}")
  endif()
endif()
set(content "#pragma once\n// Generated at build time; do not edit.\n#define NUVREL_BUILD_VERSION \"${BUILD_VERSION}\"\n#define NUVREL_MODULE_VERSION \"${module_version}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
