# Cross-build for 32-bit Windows with the mingw-w64 posix-thread toolchain: the layout of the
# device contract's records as the board maker's 32-bit library has them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Ship a self-contained build: no libstdc++/libgcc/winpthread DLLs beside the libraries. The
# COM entry points are __stdcall, decorated "_DllGetClassObject@12" on this target; the export
# list names them undecorated, as COM and regsvr32 look them up, and the linker binds the two.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static -Wl,--enable-stdcall-fixup")
