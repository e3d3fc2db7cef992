// Device installation services (SetupDi*): the real SDK on Windows, our stand-in
// (platform/shell/setupapi.h) elsewhere.
#ifndef KRVN_PLATFORM_SETUPAPI_H_
#define KRVN_PLATFORM_SETUPAPI_H_

#include "platform/objbase.h"

#ifdef _WIN32
#include <setupapi.h>
#else
#include "platform/shell/setupapi.h"
#endif

#endif  // KRVN_PLATFORM_SETUPAPI_H_
