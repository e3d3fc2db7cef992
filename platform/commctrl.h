// Common controls (list view, tab control, property sheet records): the real SDK on Windows,
// our stand-in (platform/win32/commctrl.h) elsewhere.
#ifndef KRVN_PLATFORM_COMMCTRL_H_
#define KRVN_PLATFORM_COMMCTRL_H_

#include "platform/windows.h"

#ifdef _WIN32
#include <commctrl.h>
#else
#include "platform/win32/commctrl.h"
#endif

#endif  // KRVN_PLATFORM_COMMCTRL_H_
