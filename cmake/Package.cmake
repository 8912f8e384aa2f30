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
# Set in every folder that includes the file (the functions are global, the
# variable is the folder's own).
set(VN_PACKAGE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include_guard(GLOBAL)

# The tools a package build runs and the start-up code it links: the tree's own
# targets inside this project's build; the installed ones in a project that
# found the installed package (its config file defines GenericComponents::rescomp
# and friends and installs ModuleInit.cpp beside this file). Sets Rescomp,
# Bmptool and ModuleInit in the caller's scope.
macro(_vn_package_tools)
  if(TARGET GenericComponents::rescomp)
    set(Rescomp GenericComponents::rescomp)
    set(Bmptool GenericComponents::bmptool)
    set(ModuleInit generic_components_moduleinit)
    if(NOT TARGET generic_components_moduleinit)
      add_library(generic_components_moduleinit OBJECT ${VN_PACKAGE_CMAKE_DIR}/ModuleInit.cpp)
      target_link_libraries(generic_components_moduleinit PRIVATE GenericComponents::rtl)
      set_target_properties(generic_components_moduleinit PROPERTIES POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    endif()
  else()
    set(Rescomp rescomp)
    set(Bmptool bmptool)
    set(ModuleInit rtl_moduleinit)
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
  endif()
endmacro()

function(vn_add_package)
  cmake_parse_arguments(P "" "TARGET;MANIFEST;RESOURCES" "INCLUDE_DIRS;DEPENDS" ${ARGN})
  if(NOT P_TARGET OR NOT P_MANIFEST)
    message(FATAL_ERROR "vn_add_package: TARGET and MANIFEST are required")
  endif()
  _vn_package_tools()
  get_filename_component(Manifest ${P_MANIFEST} ABSOLUTE)
  set(Out ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}_Package.cpp)
  set(Args --manifest ${Manifest} -o ${Out} --depfile ${Out}.d)
  set(Deps ${Rescomp} ${Manifest})
  if(P_RESOURCES)
    get_filename_component(Script ${P_RESOURCES} ABSOLUTE)
    list(APPEND Args --script ${Script} -I ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND Deps ${Script})
  endif()
  foreach(Dir IN LISTS P_INCLUDE_DIRS)
    list(APPEND Args -I ${Dir})
  endforeach()
  if(TARGET ${Bmptool})
    list(APPEND Args --bmptool $<TARGET_FILE:${Bmptool}>)
    list(APPEND Deps ${Bmptool})
  endif()
  add_custom_command(OUTPUT ${Out}
    COMMAND ${Rescomp} ${Args}
    DEPENDS ${Deps} ${P_DEPENDS}
    DEPFILE ${Out}.d
    COMMENT "Package resources of ${P_TARGET}"
    VERBATIM)
  target_sources(${P_TARGET} PRIVATE ${Out} $<TARGET_OBJECTS:${ModuleInit}>)

  # The requirements, in manifest order.
  file(STRINGS ${Manifest} Lines REGEX "^[ \t]*requires[ \t]")
  set(Requires)
  foreach(Line IN LISTS Lines)
    string(REGEX REPLACE "^[ \t]*requires[ \t]+([A-Za-z0-9_]+).*" "\\1" Name "${Line}")
    # A requirement of this build, else an installed one this project found;
    # any other is found at load time.
    if(TARGET ${Name})
      list(APPEND Requires ${Name})
    elseif(TARGET GenericComponents::${Name})
      list(APPEND Requires GenericComponents::${Name})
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
    COMMAND ${Rescomp} --stamp $<TARGET_FILE:${P_TARGET}>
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
# rewrites a library's run path, which changes its bytes. Call after
# install(TARGETS); DESTINATION is the folder they went to (default: the lib folder).
function(vn_install_package_digests)
  cmake_parse_arguments(P "" "DESTINATION" "" ${ARGN})
  if(NOT P_DESTINATION AND CMAKE_INSTALL_LIBDIR)
    set(P_DESTINATION ${CMAKE_INSTALL_LIBDIR})
  elseif(NOT P_DESTINATION)
    set(P_DESTINATION lib)
  endif()
  _vn_package_tools()
  get_property(Packages GLOBAL PROPERTY VN_PACKAGE_TARGETS)
  foreach(T IN LISTS P_UNPARSED_ARGUMENTS)
    if(T IN_LIST Packages)
      install(CODE "execute_process(COMMAND \"$<TARGET_FILE:${Rescomp}>\" --stamp
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${P_DESTINATION}/$<TARGET_FILE_NAME:${T}>\"
        COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)")
    endif()
  endforeach()
endfunction()

# generic_components_add_package(NAME <Pkg> SOURCES <files...> [REQUIRES <packages...>]
#     [BITMAPS <pictures...>] [DESCRIPTION <text>] [VERSION <a.b.c.d>] [USES <Pkg.Unit...>])
#
# A package of your own, built as the tree builds its two (vn_add_package above):
# makes the shared library target <Pkg> from SOURCES and writes its manifest and
# resource script into the build folder:
#  - each source file (.cpp, .cc, .cxx) is a module named after the file: the
#    designer calls `void <Module>::Register()` when it installs the package,
#    the loader `<Module>::Initialization()`/`Finalization()` where defined;
#    only the names in a module's namespace are exported;
#  - REQUIRES: the packages it requires, in load order (GenericComponents
#    packages such as VantorGenericBasicPkg, or packages of the same project);
#    it links them, and the loader loads them first;
#  - BITMAPS: palette pictures, a .bmp or a text picture (.txt, see bmptool),
#    each named after its file in capitals (TMyFilter.txt: TMYFILTER), which is
#    the name the designer looks up for the class TMyFilter;
#  - USES: units of the required packages whose start-up the package table runs
#    first (rtl.System, VantorBasicPkg.Vantor, ...); mostly not needed.
# The digest is stamped after the link; generic_components_install_package
# installs the package and stamps the installed copy again.
function(generic_components_add_package)
  cmake_parse_arguments(P "" "NAME;DESCRIPTION;VERSION" "SOURCES;REQUIRES;BITMAPS;USES" ${ARGN})
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "generic_components_add_package: unknown arguments: ${P_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT "${P_NAME}" MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "generic_components_add_package: NAME '${P_NAME}' is not an identifier")
  endif()
  if(NOT P_SOURCES)
    message(FATAL_ERROR "generic_components_add_package(${P_NAME}): SOURCES is empty")
  endif()
  if(NOT P_DESCRIPTION)
    set(P_DESCRIPTION ${P_NAME})
  endif()
  if(P_DESCRIPTION MATCHES "[\"\n]")
    message(FATAL_ERROR "generic_components_add_package(${P_NAME}): the DESCRIPTION may hold no quote or line break")
  endif()
  set(Manifest "# Written by generic_components_add_package; edit the CMakeLists.txt instead.\n")
  string(APPEND Manifest "package     ${P_NAME}\ndescription \"${P_DESCRIPTION}\"\n")
  string(APPEND Manifest "flags       designtime runtime neverbuild\n")
  foreach(R IN LISTS P_REQUIRES)
    string(APPEND Manifest "requires    ${R}\n")
  endforeach()
  string(APPEND Manifest "contains    ${P_NAME} main package\ncontains    ModuleInit startup\n")
  foreach(Src IN LISTS P_SOURCES)
    get_filename_component(Ext ${Src} LAST_EXT)
    if(Ext MATCHES "^\\.(cpp|cc|cxx)$")
      get_filename_component(Module ${Src} NAME_WE)
      if(NOT Module MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        message(FATAL_ERROR "generic_components_add_package(${P_NAME}): the source ${Src} names no module "
                            "(its file name must be an identifier)")
      endif()
      string(APPEND Manifest "contains    ${Module}\n")
    endif()
    # A source in the build folder may be generated later; any other must be there.
    get_filename_component(Path ${Src} ABSOLUTE)
    string(FIND "${Path}" "${CMAKE_BINARY_DIR}/" InBuild)
    if(NOT EXISTS ${Path} AND NOT InBuild EQUAL 0)
      message(FATAL_ERROR "generic_components_add_package(${P_NAME}): the source ${Src} does not exist "
                          "(${Path}; a misspelt keyword?)")
    endif()
  endforeach()
  foreach(U IN LISTS P_USES)
    string(APPEND Manifest "uses        ${U}\n")
  endforeach()
  foreach(B IN LISTS P_BITMAPS)
    get_filename_component(File ${B} ABSOLUTE)
    if(NOT EXISTS ${File})
      message(FATAL_ERROR "generic_components_add_package(${P_NAME}): the bitmap ${B} does not exist (${File})")
    endif()
  endforeach()
  # Checked: nothing is written before this line.
  set(ManifestFile ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.package)
  file(CONFIGURE OUTPUT ${ManifestFile} CONTENT "${Manifest}" @ONLY)

  set(Script "# Written by generic_components_add_package.\n")
  foreach(B IN LISTS P_BITMAPS)
    get_filename_component(File ${B} ABSOLUTE)
    get_filename_component(Name ${B} NAME_WE)
    string(TOUPPER ${Name} Name)
    string(APPEND Script "BITMAP ${Name} \"${File}\"\n")
  endforeach()
  if(P_VERSION)
    string(APPEND Script "VERSION 1 ${P_VERSION}\n")
  endif()
  set(Resources)
  if(P_BITMAPS OR P_VERSION)
    set(ScriptFile ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.rc)
    file(CONFIGURE OUTPUT ${ScriptFile} CONTENT "${Script}" @ONLY)
    set(Resources RESOURCES ${ScriptFile})
  endif()

  add_library(${P_NAME} SHARED ${P_SOURCES})
  # Only what the version script names is exported; the installed copy finds
  # the required libraries where they were linked from.
  set_target_properties(${P_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH_USE_LINK_PATH ON)
  vn_add_package(TARGET ${P_NAME} MANIFEST ${ManifestFile} ${Resources})
endfunction()

# generic_components_install_package(<Pkg...> [DESTINATION <dir>]): installs the
# packages (default: the lib folder) and stamps the installed copies' digests.
function(generic_components_install_package)
  cmake_parse_arguments(P "" "DESTINATION" "" ${ARGN})
  if(NOT P_DESTINATION)
    set(P_DESTINATION lib)
    if(CMAKE_INSTALL_LIBDIR)
      set(P_DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
  install(TARGETS ${P_UNPARSED_ARGUMENTS} LIBRARY DESTINATION ${P_DESTINATION})
  vn_install_package_digests(${P_UNPARSED_ARGUMENTS} DESTINATION ${P_DESTINATION})
endfunction()
