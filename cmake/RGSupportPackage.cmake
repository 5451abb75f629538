# The Debian package (cpack -G DEB in the build folder): everything that the
# install holds, under /usr. Configure with -DCMAKE_INSTALL_PREFIX=/usr for a
# package, so that the folders that the library and the manual pages name
# match where the package puts them; the tools and the library find each
# other by relative paths either way.
set(CPACK_PACKAGE_NAME rgsupport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system report of a Linux machine: library, report tool and reporters")
set(CPACK_PACKAGE_DESCRIPTION
  "rigscan gathers a structured inventory of this machine's hardware, software and network set-up, \
and prints, saves, exports or uploads it; rgplist checks and converts the property lists that \
reports are stored in. The package holds the tools, librgsupport, the reporter plug-ins, the \
library's resources, the manual pages and the kit for building reporters (headers, pkg-config \
file, CMake package).")
set(RG_PACKAGE_CONTACT "RGSupport developers <rgsupport@example.org>" CACHE STRING
  "The maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT "${RG_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The reporters and modules need librgsupport but have no run path (the
# program that loads them has the library already); dpkg-shlibdeps finds it
# in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${RG_BUILD_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Data that the reporters and the text measurement read, not libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hwdata, fonts-dejavu-core, adwaita-icon-theme")
include(CPack)
