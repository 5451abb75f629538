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
  # The manifest and the resources are copied as files of their own, so that
  # editing a string table or a manifest updates the package without a relink.
  set(copied ${package}/manifest.plist)
  add_custom_command(OUTPUT ${package}/manifest.plist
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${RG_MANIFEST} ${package}/manifest.plist
    DEPENDS ${RG_MANIFEST}
    VERBATIM)
  if(RG_RESOURCES)
    file(GLOB_RECURSE resources CONFIGURE_DEPENDS RELATIVE ${RG_RESOURCES} ${RG_RESOURCES}/*)
    foreach(resource IN LISTS resources)
      get_filename_component(folder ${package}/Resources/${resource} DIRECTORY)
      add_custom_command(OUTPUT ${package}/Resources/${resource}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${RG_RESOURCES}/${resource} ${package}/Resources/${resource}
        DEPENDS ${RG_RESOURCES}/${resource}
        VERBATIM)
      list(APPEND copied ${package}/Resources/${resource})
    endforeach()
  endif()
  add_custom_target(${RG_TARGET}_files DEPENDS ${copied})
  add_dependencies(${RG_TARGET} ${RG_TARGET}_files)
endfunction()
