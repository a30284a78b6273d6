# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads
# variant, which std::thread and <filesystem> need).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Programs are linked statically, so the .exe files run on a bare Windows
# (or under Wine) without MinGW's DLLs beside them. When Wine is installed it
# becomes the emulator through which CTest and GoogleTest run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VR_WINE_PROGRAM NAMES wine wine64)
  if(VR_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VR_WINE_PROGRAM})
  endif()
endif()
