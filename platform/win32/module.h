// Modules: shared libraries loaded at run time, and the file names of the program and of the
// library that holds a given module handle.
#ifndef KRVN_PLATFORM_WIN32_MODULE_H_
#define KRVN_PLATFORM_WIN32_MODULE_H_

#include "platform/win32/windef.h"

typedef INT_PTR(WINAPI* FARPROC)();

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

HMODULE WINAPI LoadLibraryW(LPCWSTR file_name);
BOOL WINAPI FreeLibrary(HMODULE module);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
// With no module, the program's own file name.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);
HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name);
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module);

#endif  // KRVN_PLATFORM_WIN32_MODULE_H_
