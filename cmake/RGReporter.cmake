# rg_add_reporter(NAME <name> OUTPUT_DIR <folder> SOURCES ... [RESOURCES <folder>] [MANIFEST <file>])
#
# Builds one reporter package <folder>/<name>.rgreporter: manifest.plist,
# lib/<name>.so (linked against librgsupport only) and the Resources folder.
function(rg_add_reporter)
  cmake_parse_arguments(RG "" "NAME;OUTPUT_DIR;RESOURCES;MANIFEST;TARGET" "SOURCES" ${ARGN})
  if(NOT RG_TARGET)
    set(RG_TARGET reporter_${RG_NAME})
  endif()
  set(package ${RG_OUTPUT_DIR}/${RG_NAME}.rgreporter)
  add_library(${RG_TARGET} MODULE ${RG_SOURCES})
  target_link_libraries(${RG_TARGET} PRIVATE rgsupport)
  target_link_options(${RG_TARGET} PRIVATE -Wl,--no-undefined)
  set_target_properties(${RG_TARGET} PROPERTIES
    PREFIX "" OUTPUT_NAME ${RG_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${package}/lib)
  if(NOT RG_MANIFEST)
    set(RG_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/manifest.plist)
  endif()
  add_custom_command(TARGET ${RG_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${RG_MANIFEST} ${package}/manifest.plist
    VERBATIM)
  if(RG_RESOURCES)
    add_custom_command(TARGET ${RG_TARGET} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${RG_RESOURCES} ${package}/Resources
      VERBATIM)
  endif()
endfunction()
