# The fault shim: a library that tests preload into the real binary to make chosen system
# calls fail (see fault_shim/fault_shim.c). Built plain, without the sanitizers, since it is
# loaded ahead of everything else.
add_library(ostrand-fault-shim MODULE ${CMAKE_CURRENT_LIST_DIR}/fault_shim/fault_shim.c)
target_link_libraries(ostrand-fault-shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(ostrand-fault-shim PROPERTIES
  PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(ostrand_test_support PUBLIC
  OSTRAND_FAULT_SHIM="$<TARGET_FILE:ostrand-fault-shim>")
add_dependencies(ostrand_test_support ostrand-fault-shim)
