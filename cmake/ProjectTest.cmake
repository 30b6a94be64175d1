# project_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest program; its cases are discovered by CTest. Programs labelled "threads" are also
# collected into the target "threads_tests", which the ThreadSanitizer pass builds and runs (less the
# ones also labelled "realtime").
include(GoogleTest)
find_package(GTest REQUIRED)
set_property(GLOBAL PROPERTY THREAD_TEST_TARGETS "")

# LONG FILTER: the tests of the program that FILTER (a gtest filter) names run long by design (a
# million steps under the sanitizers): they get a limit a machine loaded by the rest of the suite
# still meets; the others keep the short one, which catches a test that hangs.
set(PROJECT_TEST_TIMEOUT 300)
set(PROJECT_LONG_TEST_TIMEOUT 2400)
function(project_test name)
  cmake_parse_arguments(PT "" "LONG" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${PT_SOURCES} ${PT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${PT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${PT_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # Test discovery flattens a list of labels, so several become one joined label ("threads_realtime");
  # ctest's -L and -LE take regular expressions, which still pick out each part.
  string(JOIN "_" label ${labels})
  # "realtime" programs hold K-line timing windows on the real clock: they run alone, and not under
  # ThreadSanitizer, whose slowdown alone would break those windows.
  set(serial FALSE)
  if("realtime" IN_LIST labels)
    set(serial TRUE)
  endif()
  # NO_PRETTY_VALUES: a table's row is named by its case alone; printed into the name, its value would
  # bring its memory's bytes, which change from build to build.
  set(filter "")
  if(PT_LONG)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER ${PT_LONG}
                         PROPERTIES LABELS ${label} TIMEOUT ${PROJECT_LONG_TEST_TIMEOUT} RUN_SERIAL ${serial})
    set(filter TEST_FILTER "-${PT_LONG}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${filter}
                       PROPERTIES LABELS ${label} TIMEOUT ${PROJECT_TEST_TIMEOUT} RUN_SERIAL ${serial})
  if("threads" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY THREAD_TEST_TARGETS ${name})
  endif()
endfunction()

# Adds every direct sub-folder of the current folder that has its own CMakeLists.txt, in name order.
function(add_subdirs_with_cmakelists)
  cmake_parse_arguments(AS "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir ${children})
    get_filename_component(name ${dir} NAME)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT name IN_LIST AS_EXCEPT)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# A static library from every .cpp in the current folder (an interface library while it has none).
function(project_library name)
  cmake_parse_arguments(PL "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${PL_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${PL_LIBS})
  endif()
endfunction()
