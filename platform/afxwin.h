// MFC: our own subset (platform/mfc) on every target, since the Windows toolchain has none. It
// sits on the platform's Win32 types and constants (the SDK's on Windows).
#ifndef KRVN_PLATFORM_AFXWIN_H_
#define KRVN_PLATFORM_AFXWIN_H_

#include "platform/mfc/afxwin.h"

#endif  // KRVN_PLATFORM_AFXWIN_H_
