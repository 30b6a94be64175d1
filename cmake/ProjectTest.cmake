# project_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest program; its cases are discovered by CTest. Programs labelled "threads" are also
# collected into the target "threads_tests", which the ThreadSanitizer pass builds and runs.
include(GoogleTest)
find_package(GTest REQUIRED)
set_property(GLOBAL PROPERTY THREAD_TEST_TARGETS "")

function(project_test name)
  cmake_parse_arguments(PT "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${PT_SOURCES} ${PT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${PT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${PT_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" TIMEOUT 300)
  if("threads" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY THREAD_TEST_TARGETS ${name})
  endif()
endfunction()
