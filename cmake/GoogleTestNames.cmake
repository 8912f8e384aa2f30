# Test discovery (run by gtest_discover_tests after each build of a test
# program): CMake's own script, then typed cases whose suite has a name
# generator get GoogleTest's name. CMake 3.25 expects a typed case's number
# there and writes "Suite.Test<Suite/Name.  # TypeParam = T>"; this writes
# "Suite/Name.Test", the name --gtest_filter and ctest -R both know.
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)
if(CTEST_FILE AND EXISTS "${CTEST_FILE}")
  file(READ "${CTEST_FILE}" Script)
  string(REGEX REPLACE
    "([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+)<[A-Za-z0-9_]+/([A-Za-z0-9_]+)\\.  # TypeParam = [^>]*>"
    "\\1/\\3.\\2" Named "${Script}")
  if(NOT Named STREQUAL Script)
    file(WRITE "${CTEST_FILE}" "${Named}")
  endif()
endif()
