# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain (posix threads flavour),
# of the library or of a program using it:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SONVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SONVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SONVEL_MINGW_TRIPLE}-windres)

# Headers and libraries come from the toolchain's sysroot (and from any further roots given
# with -DCMAKE_FIND_ROOT_PATH=...), programs from the build machine.
# A prefix given to the cross build (-DCMAKE_PREFIX_PATH=..., an unpacked developer archive
# for one) holds the target's files: it is such a root too, so its packages are found.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${SONVEL_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
