// DirectShow for the product: the platform's interfaces, records, identifiers and codes (the
// system headers on Windows, our declarations in platform/dshow elsewhere) and our DirectShow
// base classes.
#ifndef KRVN_PLATFORM_DSHOW_H_
#define KRVN_PLATFORM_DSHOW_H_

#include "platform/dshow/base.h"
#include "platform/dshow/sdk.h"

#endif  // KRVN_PLATFORM_DSHOW_H_
