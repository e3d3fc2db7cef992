# What both Windows cross-builds share: the mingw-w64 posix-thread toolchain for
# KRVN_MINGW_PROCESSOR (x86_64 or i686), searched for in its own root only. Included by
# mingw-w64.cmake and mingw-w64-i686.cmake, which name the processor first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KRVN_MINGW_PROCESSOR})
set(CMAKE_C_COMPILER ${KRVN_MINGW_PROCESSOR}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRVN_MINGW_PROCESSOR}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${KRVN_MINGW_PROCESSOR}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KRVN_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Ship a self-contained build: no libstdc++/libgcc/winpthread DLLs beside the programs and
# libraries.
set(KRVN_MINGW_STATIC "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KRVN_MINGW_STATIC}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KRVN_MINGW_STATIC}")
