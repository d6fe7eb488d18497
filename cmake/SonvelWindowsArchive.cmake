# The developer archive for MinGW, shaped as SDL 1.2's add-ons ship theirs: `cpack` in the
# cross build makes SDL_sonvel-devel-VERSION-mingw.tar.gz, one folder of that name holding
# the installed tree (bin/, lib/, include/SDL/, lib/pkgconfig/, lib/cmake/), stripped, with
# the README and the licence at its top.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# The licence is shipped from the top of the tree whenever the tree has one.
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-devel-${PROJECT_VERSION}-mingw)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
