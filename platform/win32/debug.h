// Debug output and the platform's string formatting.
//
// OutputDebugStringW appends to the file named by KRVN_DEBUG_LOG, or writes to standard error when
// it is "-"; without it the text goes nowhere, as on Windows where only a listening debugger sees
// it. wsprintfW follows the platform's format rules: %s is a wide string, %hs and %S narrow ones,
// 'l' and 'h' sizes are 32-bit on every target, "I64" and "ll" 64-bit; output stops at 1024
// characters.
#ifndef KRVN_PLATFORM_WIN32_DEBUG_H_
#define KRVN_PLATFORM_WIN32_DEBUG_H_

#include <stdarg.h>

#include "platform/win32/windef.h"

void WINAPI OutputDebugStringW(LPCWSTR text);
void WINAPI OutputDebugStringA(LPCSTR text);
int WINAPI wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int WINAPI wsprintfA(LPSTR buffer, LPCSTR format, ...);

int WINAPI lstrlenW(LPCWSTR text);
LPWSTR WINAPI lstrcpyW(LPWSTR destination, LPCWSTR source);
LPWSTR WINAPI lstrcpynW(LPWSTR destination, LPCWSTR source, int max_chars);
LPWSTR WINAPI lstrcatW(LPWSTR destination, LPCWSTR source);
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);

#endif  // KRVN_PLATFORM_WIN32_DEBUG_H_
