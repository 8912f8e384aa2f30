# Installs the libraries, their public headers and a CMake package
# configuration, so that a program outside the tree can write
#   find_package(GenericComponents REQUIRED)
#   target_link_libraries(app PRIVATE GenericComponents::MerovinGenericBasicPkg)
include(CMakePackageConfigHelpers)

set(VN_INSTALL_TARGETS)
foreach(T rtl vcl KavrinPkg VantorBasicPkg MerovinBasicPkg VantorGenericBasicPkg MerovinGenericBasicPkg)
  if(TARGET ${T})
    list(APPEND VN_INSTALL_TARGETS ${T})
    # A plain source path in a target's usage requirements cannot be exported:
    # keep it for the build tree only (the installed headers stand in for it).
    get_target_property(VN_DIRS ${T} INTERFACE_INCLUDE_DIRECTORIES)
    if(VN_DIRS)
      set(VN_FIXED)
      foreach(D IN LISTS VN_DIRS)
        if(IS_ABSOLUTE "${D}")
          list(APPEND VN_FIXED "$<BUILD_INTERFACE:${D}>")
        else()
          list(APPEND VN_FIXED "${D}")
        endif()
      endforeach()
      set_target_properties(${T} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VN_FIXED}")
    endif()
    target_include_directories(${T} INTERFACE
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/GenericComponents>)
    # The headers need C++20: a consumer that links a target gets it, whatever
    # its own CMAKE_CXX_STANDARD says (rtl/LanguageLevel.h stops anyone else).
    target_compile_features(${T} INTERFACE cxx_std_20)
  endif()
endforeach()

install(TARGETS ${VN_INSTALL_TARGETS}
  EXPORT GenericComponentsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/GenericComponents)
include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
vn_install_package_digests(${VN_INSTALL_TARGETS})

# What building a package of one's own takes: the two build tools (exported, so
# the installed CMake package knows them as GenericComponents::rescomp and
# GenericComponents::bmptool), the package functions and the start-up code
# they compile into each package (cmake/Package.cmake).
foreach(T rescomp bmptool)
  if(TARGET ${T})
    install(TARGETS ${T} EXPORT GenericComponentsTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/Package.cmake ${PROJECT_SOURCE_DIR}/platform/rtl/ModuleInit/ModuleInit.cpp
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/GenericComponents)

# The designer host and the package inspector; installed in bin, they find the
# packages in the lib folder beside it.
foreach(T vcldesigner pkginspect)
  if(TARGET ${T})
    install(TARGETS ${T} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The visual designer (built with Qt 5 Widgets), when it has been built.
if(TARGET vcldesigner-qt)
  install(TARGETS vcldesigner-qt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
endif()

# Public headers keep their include paths: "rtl/Classes.h", "signal/VNGenericReal.h".
# Not installed, as no public header includes them: the units' start-up
# procedures (the package tables import them), the signal components' shared
# algorithm, the typed delivery of the base filters, the queued processing the
# generic components share, and internal/ folders.
set(VN_INTERNAL_HEADERS UnitInit.h GenericComponent.h VNDelivery.h VNQueuedProcessing.h)
set(VN_EXCLUDE PATTERN "internal" EXCLUDE PATTERN "bitmaps" EXCLUDE PATTERN "ModuleInit" EXCLUDE)
foreach(H IN LISTS VN_INTERNAL_HEADERS)
  list(APPEND VN_EXCLUDE PATTERN "${H}" EXCLUDE)
endforeach()
foreach(Dir platform/rtl platform/vcl platform/kavrin platform/vantor platform/merovin signal audio)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${Dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${Dir}
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/GenericComponents
      FILES_MATCHING PATTERN "*.h" ${VN_EXCLUDE})
  endif()
endforeach()

# pkg-config, for builds without CMake: `pkg-config --cflags --libs
# GenericComponents`. Relocatable: the prefix is found from the file's place.
file(RELATIVE_PATH VN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VN_PC_TO_PREFIX "${VN_PC_TO_PREFIX}")
set(VN_PC_LIBS)
foreach(T MerovinGenericBasicPkg VantorGenericBasicPkg MerovinBasicPkg VantorBasicPkg KavrinPkg vcl rtl)
  if(TARGET ${T})
    string(APPEND VN_PC_LIBS " -l${T}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/GenericComponents.pc CONTENT [=[
prefix=${pcfiledir}/@VN_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@/GenericComponents

Name: GenericComponents
Description: Generic stream-processing components (the two component packages and their platform)
Version: @PROJECT_VERSION@
Cflags: -I${includedir} -pthread
Libs: -L${libdir}@VN_PC_LIBS@ -latomic -pthread
]=] @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/GenericComponents.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT GenericComponentsTargets
  NAMESPACE GenericComponents::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/GenericComponents)

file(WRITE ${CMAKE_BINARY_DIR}/GenericComponentsConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/GenericComponentsTargets.cmake")
# generic_components_add_package and generic_components_install_package.
include("${CMAKE_CURRENT_LIST_DIR}/Package.cmake")
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/GenericComponentsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/GenericComponentsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/GenericComponents)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/GenericComponentsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/GenericComponentsConfig.cmake
  ${CMAKE_BINARY_DIR}/GenericComponentsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/GenericComponents)

# The documentation: the README (its links into doc/ made to fit the flat
# folder), the design notes and the form format, with the README's pictures.
file(READ ${PROJECT_SOURCE_DIR}/README.md VN_README)
string(REPLACE "](doc/" "](" VN_README "${VN_README}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/doc/README.md CONTENT "${VN_README}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_BINARY_DIR}/doc/README.md ${PROJECT_SOURCE_DIR}/doc/design-notes.md
  ${PROJECT_SOURCE_DIR}/doc/forms.md ${PROJECT_SOURCE_DIR}/doc/designer.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/pictures DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A manual page for each installed program, written from its --help at build
# time (cmake/ManPage.sh). Not in sanitizer builds, which are never installed
# and whose programs may report at exit.
set(VN_MAN_SUMMARY_vcldesigner "the designer on the command line: packages, palette, forms, runs")
set(VN_MAN_SUMMARY_vcldesigner-qt "the visual designer: palette, forms designed with the mouse, a live scope")
set(VN_MAN_SUMMARY_pkginspect "shows what a package file holds, without running it")
set(VN_MAN_SUMMARY_rescomp "the package build tool: manifest and resources to C++, digest stamps")
set(VN_MAN_SUMMARY_bmptool "turns picture texts into palette bitmaps, icons and PNGs")
set(VN_MAN_PROGRAMS)
foreach(T vcldesigner vcldesigner-qt pkginspect rescomp bmptool)
  if(TARGET ${T})
    list(APPEND VN_MAN_PROGRAMS ${T})
  endif()
endforeach()
if(NOT CMAKE_CROSSCOMPILING AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
  set(VN_MAN_PAGES)
  foreach(T IN LISTS VN_MAN_PROGRAMS)
    set(Others ${VN_MAN_PROGRAMS})
    list(REMOVE_ITEM Others ${T})
    set(Page ${CMAKE_BINARY_DIR}/man/${T}.1)
    add_custom_command(OUTPUT ${Page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/ManPage.sh $<TARGET_FILE:${T}> ${T} ${PROJECT_VERSION}
              "${VN_MAN_SUMMARY_${T}}" ${Page} ${Others}
      DEPENDS ${T} ${PROJECT_SOURCE_DIR}/cmake/ManPage.sh ${PROJECT_SOURCE_DIR}/cmake/ManPage.awk
      COMMENT "Manual page of ${T}"
      VERBATIM)
    list(APPEND VN_MAN_PAGES ${Page})
    # vcldesigner-qt's page goes with the program (installed when it was built).
    if(T STREQUAL "vcldesigner-qt")
      install(FILES ${Page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
    else()
      install(FILES ${Page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${VN_MAN_PAGES})
endif()
