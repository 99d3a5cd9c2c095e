# Cross-compiling for 64-bit Windows with MinGW-w64 from Debian or Ubuntu:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs link the C++ runtime and winpthreads statically, so each .exe runs on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLENK_MINGW_PREFIX x86_64-w64-mingw32)

# The posix flavour has std::thread and std::mutex (GoogleTest needs them).
find_program(CMAKE_C_COMPILER NAMES ${PLENK_MINGW_PREFIX}-gcc-posix ${PLENK_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${PLENK_MINGW_PREFIX}-g++-posix ${PLENK_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${PLENK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLENK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine where it is there.
find_program(PLENK_WINE NAMES wine64 wine)
if(PLENK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLENK_WINE})
endif()
