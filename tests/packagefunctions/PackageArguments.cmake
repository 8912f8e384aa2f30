# Calls generic_components_add_package with ARGS ('|' between the arguments),
# in script mode: a refusal of the arguments comes before anything is made.
#   cmake -DARGS="NAME|Bad Name|SOURCES|a.cpp" -P PackageArguments.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Package.cmake)
string(REPLACE "|" ";" Args "${ARGS}")
generic_components_add_package(${Args})
