# The Windows zip: the command line with a README for Windows users and an example file
# (cpack -G ZIP in the build folder). Included from the top-level CMakeLists.txt on Windows, so
# that CPackConfig.cmake lands in the build folder.
install(TARGETS plenk-update RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README-windows.txt ${PROJECT_SOURCE_DIR}/examples/blink.hex
  DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME plenk-update)
set(CPACK_PACKAGE_FILE_NAME "plenk-update-${PROJECT_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
