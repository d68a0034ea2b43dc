# hrm_module(NAME SOURCES a.cpp ... DEPS other_targets ...)
# Makes the library hrm_NAME from one module folder. Sources are relative to
# the folder; includes are rooted at src/ so code says #include "util/result.h".
function(hrm_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(hrm_${name} STATIC ${M_SOURCES})
  target_include_directories(hrm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(hrm_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# hrm_test(NAME SOURCES a_test.cpp ... DEPS hrm_x ... [LABELS l ...])
# One GoogleTest binary whose cases CTest runs one by one. The label
# "full_size" marks tests too slow for the sanitizer build.
function(hrm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # The fuzzing build makes the libraries and the harnesses only; a test
  # binary stays a target so that the module's own lines about it still hold.
  if(HRM_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  if(WIN32 AND NOT name IN_LIST HRM_WINDOWS_TESTS)
    # Not yet made to run on Windows: built only when asked for by name.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    HRM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HRM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The folders reach the tests as compile definitions; a list-valued
  # ENVIRONMENT property would be split into separate properties here.
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
