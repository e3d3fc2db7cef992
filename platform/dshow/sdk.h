// The platform's DirectShow interfaces, records, identifiers and codes: the system headers on
// Windows, our declarations elsewhere. Included by the base classes; product code includes
// platform/dshow.h.
#ifndef KRVN_PLATFORM_DSHOW_SDK_H_
#define KRVN_PLATFORM_DSHOW_SDK_H_

#include "platform/objbase.h"

#ifdef _WIN32
#include <dshow.h>
#include <dvdmedia.h>
#include <ks.h>
#include <ksmedia.h>
#ifndef OUR_GUID_ENTRY
#define OUR_GUID_ENTRY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8);
#endif
#include <ksuuids.h>
#else
#include "platform/dshow/interfaces.h"
#endif

#include "platform/dshow/extras.h"

#endif  // KRVN_PLATFORM_DSHOW_SDK_H_
