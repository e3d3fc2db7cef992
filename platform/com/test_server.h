// The interface and class of the COM tests' small server library.
#ifndef KRVN_PLATFORM_COM_TEST_SERVER_H_
#define KRVN_PLATFORM_COM_TEST_SERVER_H_

#include "platform/com/com.h"

// {6E0D1F3A-2B7C-4C59-9A61-0F3E5D7C8B21}
DEFINE_GUID(CLSID_TestCounter, 0x6E0D1F3A, 0x2B7C, 0x4C59, 0x9A, 0x61, 0x0F, 0x3E, 0x5D, 0x7C, 0x8B,
            0x21);
// {6E0D1F3B-2B7C-4C59-9A61-0F3E5D7C8B21}
DEFINE_GUID(IID_ICounter, 0x6E0D1F3B, 0x2B7C, 0x4C59, 0x9A, 0x61, 0x0F, 0x3E, 0x5D, 0x7C, 0x8B,
            0x21);

struct ICounter : public IUnknown {
  STDMETHOD(Add)(LONG amount, LONG* total) = 0;

 protected:
  ~ICounter() = default;
};

#endif  // KRVN_PLATFORM_COM_TEST_SERVER_H_
