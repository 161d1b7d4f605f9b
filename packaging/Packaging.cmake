# Install rules and packages of the bootstrap; included at the end of the top-level
# CMakeLists.txt, once every target and its install rule exist.
#
# `cmake --install` lays out a packaged install: bin/zorvane-launcher and bin/zorvane-updater,
# lib/zorvane/ (the GTK window module, when it is built), the desktop entry, icon, AppStream
# metainfo and documents under share/. The marker that makes a folder self-updating comes
# only with `--component marker`: a copy under /usr or /usr/local is updated by whoever put
# it there, never by the bootstrap.
#
# CPack makes two packages of it (cpack in the build folder; they land in <build>/packages):
#   .deb     a packaged install under /usr, without the marker, updated by the package manager
#   .tar.gz  a self-updating install folder: the same files and the marker at its top

set(ZORVANE_APP_ID net.zorvane.Launcher)
set(ZORVANE_PACKAGE_NAME zorvane-launcher)
set(ZORVANE_DOC_DIR share/doc/${ZORVANE_PACKAGE_NAME})
set(ZORVANE_PACKAGING_SOURCE ${CMAKE_SOURCE_DIR}/packaging)
set(ZORVANE_PACKAGING_WORK ${CMAKE_BINARY_DIR}/packaging)
set(ZORVANE_STAMP ${BOOTSTRAP_GENERATED_DIR}/BootstrapBuildStamp.h)

install(FILES ${ZORVANE_PACKAGING_SOURCE}/${ZORVANE_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${ZORVANE_PACKAGING_SOURCE}/${ZORVANE_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
file(GLOB ZORVANE_DOCUMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${ZORVANE_PACKAGING_SOURCE}/debian/copyright ${ZORVANE_DOCUMENTS} DESTINATION ${ZORVANE_DOC_DIR})
install(CODE "
  set(STAMP \"${ZORVANE_STAMP}\")
  set(SOURCE \"${ZORVANE_PACKAGING_SOURCE}\")
  set(WORK \"${ZORVANE_PACKAGING_WORK}\")
  set(APP_ID \"${ZORVANE_APP_ID}\")
  set(HELP_URL \"${ZORVANE_HELP_URL}\")
  set(DOC_DIR \"${ZORVANE_DOC_DIR}\")
  include(\"${ZORVANE_PACKAGING_SOURCE}/InstallGenerated.cmake\")")
install(FILES ${ZORVANE_PACKAGING_SOURCE}/zorvane-bootstrap-marker DESTINATION . RENAME .zorvane-bootstrap
        COMPONENT marker EXCLUDE_FROM_ALL)

# The files whose shared-library needs become the .deb's dependencies.
set(ZORVANE_EXECUTABLE_FILES "$<TARGET_FILE:zorvane-launcher> $<TARGET_FILE:zorvane-updater>")
set(ZORVANE_MODULE_FILES "")
if(TARGET zorvane-window-gtk)
  set(ZORVANE_MODULE_FILES "$<TARGET_FILE:zorvane-window-gtk>")
endif()
configure_file(${ZORVANE_PACKAGING_SOURCE}/CPackProjectConfig.cmake.in ${ZORVANE_PACKAGING_WORK}/CPackProjectConfig.cmake.in
               @ONLY)
file(GENERATE OUTPUT ${ZORVANE_PACKAGING_WORK}/CPackProjectConfig.cmake
     INPUT ${ZORVANE_PACKAGING_WORK}/CPackProjectConfig.cmake.in)

set(CPACK_PACKAGE_NAME ${ZORVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The Zorvane developers")
set(CPACK_PACKAGE_CONTACT "The Zorvane developers <launcher@zorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the game Zorvane")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Zorvane launcher is the program a Zorvane player starts. It keeps the
launcher core and its Java runtime current from the Vantor content service,
checking every file it downloads, and then hands over to the launcher core.
This package is updated by the package manager; the launcher updates only the
components it keeps in the player's data folder.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${ZORVANE_HELP_URL})
# Replaced by the build number when cpack runs (CPackProjectConfig.cmake).
set(CPACK_PACKAGE_VERSION 0)
set(CPACK_PROJECT_CONFIG_FILE ${ZORVANE_PACKAGING_WORK}/CPackProjectConfig.cmake)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# One package per generator, made of the components that generator takes (the marker only
# goes into the .tar.gz).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
include(CPack)
