# Warnings for every target of the project; -Werror unless VN_WERROR is off.
add_compile_options(-Wall -Wextra -Wnon-virtual-dtor)
if(VN_WERROR)
  add_compile_options(-Werror)
endif()
