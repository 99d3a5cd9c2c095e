# What gets installed, and the Debian package made from it (cpack -G DEB in the build folder).
# Included from the top-level CMakeLists.txt, so that CPackConfig.cmake lands in the build folder.
include(GNUInstallDirs)

set(PLENK_PACKAGE_CONTACT "Plenk Update developers <plenk-update@example.org>"
  CACHE STRING "The Debian package's maintainer")

install(TARGETS plenk-update plenk-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/plenk-update.1.in
  ${CMAKE_CURRENT_BINARY_DIR}/plenk-update.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/plenk-devsim.1.in
  ${CMAKE_CURRENT_BINARY_DIR}/plenk-devsim.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/plenk-update.1 ${CMAKE_CURRENT_BINARY_DIR}/plenk-devsim.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plenk-update.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME plenk-update)

if(PLENK_WINDOW)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/plenk-update.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/plenk-update.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 32x32 256x256)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${size}/plenk-update.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plenk-update)
set(CPACK_PACKAGE_VENDOR "Plenk Update")
set(CPACK_PACKAGE_CONTACT "${PLENK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "writes Intel HEX firmware into a Plenk device over a serial port")
# Control files want lines of at most 80 characters: one line of the description each.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Plenk Update writes firmware into a Plenk device through the device's own"
  "serial boot loader, page by page with a read-back of each page, and verifies"
  "a device against an Intel HEX file. It has a window and a command line"
  "(flash, verify, ports), and comes with plenk-devsim, a simulated device on a"
  "pseudo-terminal for trying it without hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries' packages and versions come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
