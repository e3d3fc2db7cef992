// krvSource as a COM in-process server: its factory template and setup data, and a
// registration that also tells the platform's graph builder which files the source reads: by
// extension (HKCR\Media Type\Extensions\.ext) and by the stream's first bytes
// (HKCR\Media Type\{MEDIATYPE_Stream}\{subtype}), so that RenderFile finds it by itself.
#include <string>
#include <utility>
#include <vector>

#include "platform/dshow.h"
#include "tools/krvsource/krvsource.h"

namespace {

using krvn::tools::CKrvSource;
using krvn::tools::kEsSourceClsid;

const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Video},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264},
};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 3,
     kOutputTypes},
};
// A source is found by its file, never offered by intelligent connect.
const AMOVIESETUP_FILTER kFilterSetup = {&kEsSourceClsid, L"KRVN Elementary Stream Source",
                                         MERIT_UNLIKELY, 1, kPins};

// The extensions of the streams the source reads (VC-1 it does not).
const wchar_t* const kExtensions[] = {L".m2v", L".mpv", L".m1v", L".h264", L".264"};

// The first bytes of the streams it reads, as "offset,count,mask,value" (all of a value must
// match; any value of a key will do). Each key is a subtype of our own choosing under
// MEDIATYPE_Stream, so that the platform's own entries are left as they are.
struct CheckBytes {
  const GUID* subtype;
  const wchar_t* patterns[4];
};
const CheckBytes kCheckBytes[] = {
    // MPEG-1 and MPEG-2 video: a sequence header first.
    {&MEDIASUBTYPE_MPEG2_VIDEO, {L"0,4,,000001B3"}},
    // H.264 byte stream: a start code, then an access unit delimiter or a sequence parameter
    // set (any nal_ref_idc).
    {&MEDIASUBTYPE_H264,
     {L"0,5,FFFFFFFF9F,0000000109", L"0,5,FFFFFFFF9F,0000000107", L"0,4,FFFFFF9F,00000109",
      L"0,4,FFFFFF9F,00000107"}},
};

std::wstring GuidText(const GUID& guid) {
  WCHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// Writes the values of one key under HKEY_CLASSES_ROOT, creating it.
HRESULT WriteKey(const std::wstring& path,
                 const std::vector<std::pair<std::wstring, std::wstring>>& values) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr);
  for (size_t i = 0; rc == ERROR_SUCCESS && i < values.size(); ++i)
    rc = SetString(key, values[i].first.c_str(), values[i].second);
  if (key != nullptr) RegCloseKey(key);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// Deletes a key under HKEY_CLASSES_ROOT when its "Source Filter" is ours: another program's
// registration of the same extension is left alone.
void DeleteIfOurs(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  WCHAR value[64] = {};
  DWORD bytes = sizeof(value) - sizeof(WCHAR);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, L"Source Filter", nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && type == REG_SZ && GuidText(kEsSourceClsid) == value)
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
}

std::wstring ExtensionKey(const wchar_t* extension) {
  return std::wstring(L"Media Type\\Extensions\\") + extension;
}
std::wstring CheckBytesKey(const GUID& subtype) {
  return L"Media Type\\" + GuidText(MEDIATYPE_Stream) + L"\\" + GuidText(subtype);
}

// Wine's graph builder reads an extension's "Source Filter" but then uses its own file source
// anyway, and skips the check bytes for a registered extension: there the extensions would hide
// the source that the check bytes find. Its loader exports wine_get_version.
bool ExtensionsHideTheSource() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

HRESULT RegisterFileTypes() {
  const std::wstring clsid = GuidText(kEsSourceClsid);
  HRESULT hr = S_OK;
  for (const wchar_t* extension : kExtensions) {
    if (ExtensionsHideTheSource()) break;
    if (SUCCEEDED(hr)) hr = WriteKey(ExtensionKey(extension), {{L"Source Filter", clsid}});
  }
  for (const CheckBytes& entry : kCheckBytes) {
    std::vector<std::pair<std::wstring, std::wstring>> values = {{L"Source Filter", clsid}};
    for (int i = 0; i < 4 && entry.patterns[i] != nullptr; ++i)
      values.emplace_back(std::to_wstring(i), entry.patterns[i]);
    if (SUCCEEDED(hr)) hr = WriteKey(CheckBytesKey(*entry.subtype), values);
  }
  return hr;
}

void UnregisterFileTypes() {
  for (const wchar_t* extension : kExtensions) DeleteIfOurs(ExtensionKey(extension));
  for (const CheckBytes& entry : kCheckBytes) DeleteIfOurs(CheckBytesKey(*entry.subtype));
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"KRVN Elementary Stream Source", &kEsSourceClsid, CKrvSource::CreateInstance, nullptr,
     &kFilterSetup},
};
int g_cTemplates = 1;

STDAPI DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (SUCCEEDED(hr)) hr = RegisterFileTypes();
  return hr;
}

STDAPI DllUnregisterServer() {
  UnregisterFileTypes();
  return AMovieDllRegisterServer2(FALSE);
}
