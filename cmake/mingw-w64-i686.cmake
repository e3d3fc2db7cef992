# Cross-build for 32-bit Windows with the mingw-w64 posix-thread toolchain: the layout of the
# device contract's records as the board maker's 32-bit library has them.
set(KRVN_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# The COM entry points are __stdcall, decorated "_DllGetClassObject@12" on this target; the export
# list names them undecorated, as COM and regsvr32 look them up, and the linker binds the two.
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,--enable-stdcall-fixup")
