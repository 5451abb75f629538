# The plug-in kit, installed with the headers: a pkg-config file and a CMake
# package (find_package(RGSupport) gives RGSupport::rgsupport and
# rg_add_reporter()). Both locate the prefix from where they are installed,
# so an install under any prefix, or a package unpacked anywhere, works.
include(CMakePackageConfigHelpers)

set(RG_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(RG_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/RGSupport)

file(RELATIVE_PATH RG_PKGCONFIG_TO_PREFIX
  "${CMAKE_INSTALL_PREFIX}/${RG_PKGCONFIG_INSTALL_DIR}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" RG_PKGCONFIG_TO_PREFIX "${RG_PKGCONFIG_TO_PREFIX}")
if(IS_ABSOLUTE "${RG_REPORTER_INSTALL_DIR}")
  set(RG_PKGCONFIG_REPORTER_DIR "${RG_REPORTER_INSTALL_DIR}")
else()
  set(RG_PKGCONFIG_REPORTER_DIR "\${prefix}/${RG_REPORTER_INSTALL_DIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/rgsupport.pc.in ${CMAKE_BINARY_DIR}/kit/rgsupport.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kit/rgsupport.pc DESTINATION ${RG_PKGCONFIG_INSTALL_DIR})

install(EXPORT RGSupportTargets NAMESPACE RGSupport:: DESTINATION ${RG_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RGSupportConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kit/RGSupportConfig.cmake
  INSTALL_DESTINATION ${RG_CMAKE_INSTALL_DIR}
  PATH_VARS RG_REPORTER_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/RGSupportConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/kit/RGSupportConfig.cmake
  ${CMAKE_BINARY_DIR}/kit/RGSupportConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/RGReporter.cmake
  DESTINATION ${RG_CMAKE_INSTALL_DIR})
