# rg_add_tool(NAME SOURCES...): a command-line tool linked against the library
# only, installed into bin/. Its run path names the library's folder relative
# to the tool, so an install to any prefix, or a package unpacked anywhere,
# starts without LD_LIBRARY_PATH or ldconfig.
file(RELATIVE_PATH RG_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")

function(rg_add_tool name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE rgsupport)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${RG_BIN_TO_LIB}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
