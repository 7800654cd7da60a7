# Configures the tree with NUVREL_ONLY=base/json and checks the build it
# plans: base/json's test links base/text and base/time (which it does not
# list), their libraries are built, and their own tests are not.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -P nuvrel_only_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Debug
          -DNUVREL_TESTS=ON -DNUVREL_ONLY=base/json
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configure with NUVREL_ONLY=base/json failed:\n${out}")
endif()
execute_process(COMMAND ninja -C ${WORK_DIR} -t targets all
                RESULT_VARIABLE listed OUTPUT_VARIABLE targets ERROR_VARIABLE targets)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "ninja -t targets failed:\n${targets}")
endif()
foreach(want IN ITEMS base/json/nuvrel_base_json_json: base/text/libnuvrel_base_text.a:
                      base/time/libnuvrel_base_time.a: base/errors/libnuvrel_base_errors.a:)
  string(FIND "${targets}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "NUVREL_ONLY=base/json plans no ${want}")
  endif()
endforeach()
foreach(unwanted IN ITEMS nuvrel_base_text_text: nuvrel_base_time_time: nuvrel_base_errors_errors:)
  string(FIND "${targets}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "NUVREL_ONLY=base/json builds a test it does not list: ${unwanted}")
  endif()
endforeach()
