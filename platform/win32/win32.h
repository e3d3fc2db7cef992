// The Windows services the product calls, for hosts without Windows. Product code includes
// platform/windows.h, which picks this or the real SDK.
#ifndef KRVN_PLATFORM_WIN32_WIN32_H_
#define KRVN_PLATFORM_WIN32_WIN32_H_

#include "platform/win32/debug.h"
#include "platform/win32/file.h"
#include "platform/win32/kernel.h"
#include "platform/win32/module.h"
#include "platform/win32/nls.h"
#include "platform/win32/registry.h"
#include "platform/win32/user.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

#endif  // KRVN_PLATFORM_WIN32_WIN32_H_
