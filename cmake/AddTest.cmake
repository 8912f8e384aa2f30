# vn_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [RESOURCE_LOCK <name>])
#
# Adds one GoogleTest program and registers its tests with CTest, one line per
# test program in the folders under tests/.
function(vn_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # tests/support: RunCommand.h, TempDir.h and the component fixtures.
  target_link_libraries(${T_NAME} PRIVATE component_test_support)
  # tests/support/Watchdog.cpp: a test that hangs fails with every thread's stack.
  target_link_libraries(${T_NAME} PRIVATE vn_test_watchdog)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # NO_PRETTY_VALUES: a case is named by its suite's name generator alone, never
  # by the printed parameter (raw object bytes that change between builds).
  # Typed cases are named as GoogleTest names them (see the script); set here,
  # since find_package(GTest) includes GoogleTest again, which resets it.
  set(_GOOGLETEST_DISCOVER_TESTS_SCRIPT ${VN_GTEST_NAMES_SCRIPT})
  # RESOURCE_LOCK: the program's tests share something ctest must not run twice at once.
  set(_Lock)
  if(T_RESOURCE_LOCK)
    set(_Lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${T_TIMEOUT} ${_Lock})
endfunction()
include(GoogleTest)
set(VN_GTEST_NAMES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GoogleTestNames.cmake)
