// Shell services: ShellExecuteW, SHCreateStreamOnFileW and IStream. The real SDK on Windows,
// our stand-in (platform/shell) elsewhere.
#ifndef KRVN_PLATFORM_SHELLAPI_H_
#define KRVN_PLATFORM_SHELLAPI_H_

#include "platform/objbase.h"

#ifdef _WIN32
#include <objidl.h>
#include <shellapi.h>
#include <shlwapi.h>
#else
#include "platform/shell/shellapi.h"
#endif

#endif  // KRVN_PLATFORM_SHELLAPI_H_
