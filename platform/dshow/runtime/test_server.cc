// A filter library for the run-time tests, built like a product filter library: factory
// templates with setup data, DllRegisterServer and DllUnregisterServer through the base
// classes' registration helper.
#include "platform/dshow/runtime/test_server.h"

#include <new>

#include "platform/dshow/testing/test_filters.h"

namespace {

using krvn::dshow::testing::CTestSink;

// Matches the one type CreateRenderer accepts, so the mapper's record and the pin's answers agree;
// a change to one needs the same change to the other.
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}};

// After the name, the flags say that the pin's input is rendered, that it is no output, and that
// the filter has exactly one such pin.
const AMOVIESETUP_PIN kPins[] = {{const_cast<LPWSTR>(L"Input"), TRUE, FALSE, FALSE, FALSE,
                                  &CLSID_NULL, nullptr, 1, kInputTypes}};

// MERIT_NORMAL ranks above MERIT_UNLIKELY, so a merit-ordered search for this type meets the High
// renderer before the Low one.
const AMOVIESETUP_FILTER kHigh = {&CLSID_TestRendererHigh, L"Test Renderer High", MERIT_NORMAL, 1,
                                  kPins};
const AMOVIESETUP_FILTER kLow = {&CLSID_TestRendererLow, L"Test Renderer Low", MERIT_UNLIKELY, 1,
                                 kPins};

// The class identifier is a template argument because the factory's function pointer has no
// parameter for it.
template <const GUID& clsid>
CUnknown* WINAPI CreateRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* sink = new (std::nothrow) CTestSink(pUnk, phr, clsid);
  if (sink == nullptr) {
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  sink->Accept(MEDIATYPE_Video, MEDIASUBTYPE_NV12);
  return sink;
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Test Renderer High", &CLSID_TestRendererHigh, CreateRenderer<CLSID_TestRendererHigh>,
     nullptr, &kHigh},
    {L"Test Renderer Low", &CLSID_TestRendererLow, CreateRenderer<CLSID_TestRendererLow>, nullptr,
     &kLow},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
