// The Windows kernel, registry and debug-output services as the product code calls them: the
// real SDK on Windows, our stand-ins (platform/win32) elsewhere.
#ifndef KRVN_PLATFORM_WINDOWS_H_
#define KRVN_PLATFORM_WINDOWS_H_

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The product formats its traces with wsprintfW, as the platform documents it; the SDK's
// safe-string header would otherwise rename it away.
#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif
#include <windows.h>
#else
#include "platform/win32/win32.h"
#endif

#endif  // KRVN_PLATFORM_WINDOWS_H_
