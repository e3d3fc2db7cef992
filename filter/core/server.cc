// The filter library as a COM in-process server: its one factory template, the setup data by
// which the graph builder finds the filter, and the registration entry points.
#include "filter/core/filter.h"
#include "platform/dshow.h"
#ifdef _WIN32
#include "filter/propertypage/page.h"
#endif

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_KrvnH264A},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Video},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_WVC1},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264},
    // H.264 from MP4 and Matroska splitters: length-prefixed, framed by the input pin.
    {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1},
};
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}};
const AMOVIESETUP_MEDIATYPE kCaptionTypes[] = {
    {&MEDIATYPE_AUXLine21Data, &MEDIASUBTYPE_KrvnCaptions}};

const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 6,
     kInputTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1,
     kVideoTypes},
    {const_cast<LPWSTR>(L"~Line 21"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1,
     kCaptionTypes},
};

const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_KrvnHDDecoder, L"KRVN HD Decoder", 0x00800000, 3,
                                         kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"KRVN HD Decoder", &CLSID_KrvnHDDecoder, CHDDecFilter::CreateInstance, nullptr,
     &kFilterSetup},
#ifdef _WIN32
    // The decoder's property page: a COM class of its own (no filter), registered with the
    // library.
    {L"KRVN HD Decoder Property Page", &CLSID_KrvnDecoderPropertyPage,
     CKrvnDecoderPage::CreateInstance, nullptr, nullptr},
#endif
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
