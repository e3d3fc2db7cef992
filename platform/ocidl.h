// The control interfaces a filter answers for its property pages (ISpecifyPropertyPages,
// CAUUID): the real SDK on Windows, our declarations elsewhere.
#ifndef KRVN_PLATFORM_OCIDL_H_
#define KRVN_PLATFORM_OCIDL_H_

#include "platform/objbase.h"

#ifdef _WIN32
#include <ocidl.h>
#include <olectl.h>
#else

typedef struct tagCAUUID {
  ULONG cElems;
  GUID* pElems;
} CAUUID;

DEFINE_GUID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);

// The caller frees pPages->pElems with CoTaskMemFree.
struct ISpecifyPropertyPages : public IUnknown {
  STDMETHOD(GetPages)(CAUUID* pPages) = 0;
};

#endif

#endif  // KRVN_PLATFORM_OCIDL_H_
