# Warnings for every target of the project; -Werror when VN_WERROR is on (the presets, CI).
add_compile_options(-Wall -Wextra -Wnon-virtual-dtor)
if(VN_WERROR)
  add_compile_options(-Werror)
endif()
# clang checks the lock contracts the code declares (rtl/ThreadSafety.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
# GCC 12 at -O2/-O3 reports -Wrestrict inside libstdc++'s std::string
# concatenation (GCC bug 105329, a false positive); keep it a warning there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict)
endif()
