// Class identifiers of the test filter server (runtime/test_server.cc): two renderers of the
// same media type with different merits.
#ifndef KRVN_PLATFORM_DSHOW_RUNTIME_TEST_SERVER_H_
#define KRVN_PLATFORM_DSHOW_RUNTIME_TEST_SERVER_H_

#include "platform/dshow.h"

// {0E5A1C3B-7D42-4F19-8B6E-2C9A4D7F1E01}
inline constexpr GUID CLSID_TestRendererHigh = {
    0x0e5a1c3b, 0x7d42, 0x4f19, {0x8b, 0x6e, 0x2c, 0x9a, 0x4d, 0x7f, 0x1e, 0x01}};
// {0E5A1C3B-7D42-4F19-8B6E-2C9A4D7F1E02}
inline constexpr GUID CLSID_TestRendererLow = {
    0x0e5a1c3b, 0x7d42, 0x4f19, {0x8b, 0x6e, 0x2c, 0x9a, 0x4d, 0x7f, 0x1e, 0x02}};

#endif  // KRVN_PLATFORM_DSHOW_RUNTIME_TEST_SERVER_H_
