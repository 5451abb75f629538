# rg_add_reporter(NAME <name> SOURCES ... [OUTPUT_DIR <folder>] [RESOURCES <folder>]
#                 [MANIFEST <file>] [TARGET <target>] [INSTALL_DESTINATION <folder>])
#
# Builds one reporter package <folder>/<name>.rgreporter (OUTPUT_DIR, by
# default the current build folder): manifest.plist (MANIFEST, by default
# manifest.plist of the current source folder), lib/<name>.so linked against
# librgsupport only, and the Resources folder. With INSTALL_DESTINATION, the
# package is installed into that folder too.
#
# The project builds its reporters with it, and the installed CMake package
# (find_package(RGSupport)) offers it to reporters built out of tree.
function(rg_add_reporter)
  cmake_parse_arguments(RG "" "NAME;OUTPUT_DIR;RESOURCES;MANIFEST;TARGET;INSTALL_DESTINATION" "SOURCES" ${ARGN})
  if(NOT RG_TARGET)
    set(RG_TARGET reporter_${RG_NAME})
  endif()
  if(NOT RG_OUTPUT_DIR)
    set(RG_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT RG_MANIFEST)
    set(RG_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/manifest.plist)
  endif()
  set(package ${RG_OUTPUT_DIR}/${RG_NAME}.rgreporter)
  add_library(${RG_TARGET} MODULE ${RG_SOURCES})
  target_link_libraries(${RG_TARGET} PRIVATE RGSupport::rgsupport)
  # A symbol that the library does not provide fails the link, not the load.
  target_link_options(${RG_TARGET} PRIVATE -Wl,--no-undefined)
  set_target_properties(${RG_TARGET} PROPERTIES
    PREFIX "" OUTPUT_NAME ${RG_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${package}/lib)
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
  if(RG_INSTALL_DESTINATION)
    set(destination ${RG_INSTALL_DESTINATION}/${RG_NAME}.rgreporter)
    install(TARGETS ${RG_TARGET} LIBRARY DESTINATION ${destination}/lib)
    install(FILES ${RG_MANIFEST} DESTINATION ${destination} RENAME manifest.plist)
    if(RG_RESOURCES)
      install(DIRECTORY ${RG_RESOURCES}/ DESTINATION ${destination}/Resources)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY RG_REPORTER_TARGETS ${RG_TARGET})
endfunction()
