# vn_add_package(TARGET <shared library target> MANIFEST <x.package> [RESOURCES <x.rc>]
#                [INCLUDE_DIRS <dirs...>] [DEPENDS <targets or files...>])
#
# Makes a shared library a package of the platform:
#  - rescomp turns the manifest and the resource script into one C++ source with
#    the resource section "vn_resources", the package table and the description;
#    the table imports the start-up/shut-down procedures of the units named by
#    the manifest's "uses <Package>.<Unit>" lines (each Package a requirement,
#    linked below, so -z,defs checks that it provides them);
#  - the platform's module start-up code (platform/rtl/ModuleInit) is linked in;
#  - the manifest's "requires" lines become the link libraries, in that order, so
#    the DT_NEEDED entries follow the manifest (kept with --no-as-needed, also
#    for a requirement whose symbols the package does not use);
#  - -Bsymbolic keeps each package's calls of its own entry points its own;
#  - after the link, rescomp --stamp writes the file's digest into its digest
#    record (an install that rewrites the file stamps it again: VN_PACKAGE_TARGETS).
# Text pictures (.txt) in the script are converted with the bmptool target.
include_guard(GLOBAL)

set(VN_PACKAGE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(_vn_package_tools)
  if(NOT TARGET rescomp)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tools/rescomp ${PROJECT_BINARY_DIR}/tools/rescomp)
  endif()
  if(NOT TARGET bmptool AND EXISTS ${PROJECT_SOURCE_DIR}/tools/bmptool/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tools/bmptool ${PROJECT_BINARY_DIR}/tools/bmptool)
  endif()
  if(NOT TARGET rtl_moduleinit)
    add_library(rtl_moduleinit OBJECT ${PROJECT_SOURCE_DIR}/platform/rtl/ModuleInit/ModuleInit.cpp)
    target_link_libraries(rtl_moduleinit PRIVATE rtl)
  endif()
endfunction()

function(vn_add_package)
  cmake_parse_arguments(P "" "TARGET;MANIFEST;RESOURCES" "INCLUDE_DIRS;DEPENDS" ${ARGN})
  if(NOT P_TARGET OR NOT P_MANIFEST)
    message(FATAL_ERROR "vn_add_package: TARGET and MANIFEST are required")
  endif()
  _vn_package_tools()
  get_filename_component(Manifest ${P_MANIFEST} ABSOLUTE)
  set(Out ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}_Package.cpp)
  set(Args --manifest ${Manifest} -o ${Out} --depfile ${Out}.d)
  set(Deps rescomp ${Manifest})
  if(P_RESOURCES)
    get_filename_component(Script ${P_RESOURCES} ABSOLUTE)
    list(APPEND Args --script ${Script} -I ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND Deps ${Script})
  endif()
  foreach(Dir IN LISTS P_INCLUDE_DIRS)
    list(APPEND Args -I ${Dir})
  endforeach()
  if(TARGET bmptool)
    list(APPEND Args --bmptool $<TARGET_FILE:bmptool>)
    list(APPEND Deps bmptool)
  endif()
  add_custom_command(OUTPUT ${Out}
    COMMAND rescomp ${Args}
    DEPENDS ${Deps} ${P_DEPENDS}
    DEPFILE ${Out}.d
    COMMENT "Package resources of ${P_TARGET}"
    VERBATIM)
  target_sources(${P_TARGET} PRIVATE ${Out} $<TARGET_OBJECTS:rtl_moduleinit>)

  # The requirements, in manifest order.
  file(STRINGS ${Manifest} Lines REGEX "^[ \t]*requires[ \t]")
  set(Requires)
  foreach(Line IN LISTS Lines)
    string(REGEX REPLACE "^[ \t]*requires[ \t]+([A-Za-z0-9_]+).*" "\\1" Name "${Line}")
    # A requirement outside the build (an installed package) is found at load time.
    if(TARGET ${Name})
      list(APPEND Requires ${Name})
    endif()
  endforeach()
  target_link_libraries(${P_TARGET} PRIVATE ${Requires})
  target_link_options(${P_TARGET} PRIVATE LINKER:--no-as-needed LINKER:-Bsymbolic
    LINKER:-z,start-stop-visibility=hidden)
  # clang links its sanitizer runtimes into the executable only, so a shared
  # library under them has undefined __asan_*/__ubsan_* symbols by design: no
  # -z,defs there (every other build, g++'s sanitizer builds included, checks).
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}"
          MATCHES "-fsanitize="))
    target_link_options(${P_TARGET} PRIVATE LINKER:-z,defs)
  endif()
  add_custom_command(TARGET ${P_TARGET} POST_BUILD
    COMMAND rescomp --stamp $<TARGET_FILE:${P_TARGET}>
    COMMENT "Digest of ${P_TARGET}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VN_PACKAGE_TARGETS ${P_TARGET})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${Manifest})

  # Exports: the entry points and the namespaces of the "contains" modules, with
  # their RTTI, plus std:: RTTI (one copy per process, for exceptions across
  # modules). g++ hides the rest through -fvisibility already; clang would also
  # export the weak instantiations of libstdc++'s templates (its namespace std
  # has default visibility), which are no package's API.
  file(STRINGS ${Manifest} Lines REGEX "^[ \t]*contains[ \t]")
  set(Patterns)
  foreach(Line IN LISTS Lines)
    string(REGEX REPLACE "^[ \t]*contains[ \t]+([A-Za-z0-9_]+).*" "\\1" Name "${Line}")
    list(APPEND Patterns "${Name}")
  endforeach()
  list(APPEND Patterns std)
  set(Map "{\n  global:\n    Initialize; Finalize; GetPackageInfoTable;\n    extern \"C++\" {\n")
  foreach(Name IN LISTS Patterns)
    if(NOT Name STREQUAL "std")
      # With the thunks of overriders reached through a secondary base (a
      # component's IKVPinHandler members), which a derived class's vtable names.
      string(APPEND Map "      ${Name}::*;\n      non-virtual?thunk?to?${Name}::*;\n")
    endif()
    # A glob may not hold a space; '?' stands for it ("typeinfo for X::...").
    foreach(Kind typeinfo?for typeinfo?name?for vtable?for)
      string(APPEND Map "      ${Kind}?${Name}::*;\n")
    endforeach()
  endforeach()
  string(APPEND Map "    };\n  local: *;\n};\n")
  set(MapFile ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}.map)
  file(CONFIGURE OUTPUT ${MapFile} CONTENT "${Map}" @ONLY)
  target_link_options(${P_TARGET} PRIVATE LINKER:--version-script=${MapFile})
  set_property(TARGET ${P_TARGET} APPEND PROPERTY LINK_DEPENDS ${MapFile})
endfunction()

# Stamps the installed copies of the packages among Targets again: installing
# rewrites a library's run path, which changes its bytes. Call after install(TARGETS).
function(vn_install_package_digests)
  get_property(Packages GLOBAL PROPERTY VN_PACKAGE_TARGETS)
  foreach(T IN LISTS ARGN)
    if(T IN_LIST Packages)
      install(CODE "execute_process(COMMAND \"$<TARGET_FILE:rescomp>\" --stamp
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${T}>\"
        COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)")
    endif()
  endforeach()
endfunction()
