// COM: IUnknown, GUIDs, class objects and CoCreateInstance. The real SDK on Windows, our
// stand-in (platform/com) elsewhere.
#ifndef KRVN_PLATFORM_OBJBASE_H_
#define KRVN_PLATFORM_OBJBASE_H_

#include "platform/windows.h"

#ifdef _WIN32
#include <objbase.h>
#include <unknwn.h>
#else
#include "platform/com/com.h"
#endif

// The one owner of a COM reference the product uses, on both builds.
#include "platform/com/com_ptr.h"

#endif  // KRVN_PLATFORM_OBJBASE_H_
