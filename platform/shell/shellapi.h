// Shell services: ShellExecuteW and SHCreateStreamOnFileW.
//
// ShellExecuteW "open" hands the file to the desktop's opener: the command named by
// KRVN_SHELL_OPEN, else xdg-open when it is on the PATH. It returns once the opener has started,
// without waiting for it to end. Without an opener, or when it cannot be started, it fails with
// SE_ERR_NOASSOC. SHCreateStreamOnFileW opens regular files for reading only (STGM_READ); a
// pipe, device or directory is refused with ERROR_ACCESS_DENIED.
#ifndef KRVN_PLATFORM_SHELL_SHELLAPI_H_
#define KRVN_PLATFORM_SHELL_SHELLAPI_H_

#include "platform/com/com.h"
#include "platform/shell/objidl.h"
#include "platform/win32/user.h"

#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

// Results above 32 mean success, as on the platform.
HINSTANCE WINAPI ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                               LPCWSTR directory, INT show);
HRESULT WINAPI SHCreateStreamOnFileW(LPCWSTR file, DWORD mode, IStream** stream);

#endif  // KRVN_PLATFORM_SHELL_SHELLAPI_H_
