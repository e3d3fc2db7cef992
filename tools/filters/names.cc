#include "tools/filters/names.h"

#include <cstdio>

#include "filter/core/guids.h"

namespace krvn::tools {

std::string DescribeResult(HRESULT hr) {
  struct Known {
    HRESULT code;
    const char* words;
  };
  static const Known kKnown[] = {
      {S_OK, "S_OK: success"},
      {S_FALSE, "S_FALSE: success, with nothing done"},
      {E_FAIL, "E_FAIL: unspecified failure"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY: out of memory"},
      {E_INVALIDARG, "E_INVALIDARG: invalid argument"},
      {E_NOTIMPL, "E_NOTIMPL: not implemented"},
      {E_NOINTERFACE, "E_NOINTERFACE: interface not supported"},
      {E_POINTER, "E_POINTER: invalid pointer"},
      {E_UNEXPECTED, "E_UNEXPECTED: unexpected failure"},
      {E_ACCESSDENIED, "E_ACCESSDENIED: access denied"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG: class not registered"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE: class not available"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "the file or registry key was not found"},
      {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "access denied"},
      {VFW_E_CANNOT_CONNECT, "VFW_E_CANNOT_CONNECT: no combination of filters connects the pins"},
      {VFW_E_CANNOT_RENDER, "VFW_E_CANNOT_RENDER: no combination of filters renders the stream"},
      {VFW_E_TYPE_NOT_ACCEPTED, "VFW_E_TYPE_NOT_ACCEPTED: media type not accepted"},
      {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED: pin not connected"},
      {static_cast<HRESULT>(0x80092002), "0x80092002: fatal decoder failure"},
  };
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  for (const Known& known : kKnown) {
    if (known.code == hr) return std::string(text) + " (" + known.words + ")";
  }
  return std::string(text) + (FAILED(hr) ? " (failure)" : " (success)");
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidName(const GUID& guid) {
  struct Known {
    const GUID* guid;
    const char* name;
  };
  static const Known kKnown[] = {
      {&MEDIATYPE_Video, "MEDIATYPE_Video"},
      {&MEDIATYPE_AUXLine21Data, "MEDIATYPE_AUXLine21Data"},
      {&MEDIASUBTYPE_MPEG2_VIDEO, "MEDIASUBTYPE_MPEG2_VIDEO"},
      {&MEDIASUBTYPE_MPEG1Video, "MEDIASUBTYPE_MPEG1Video"},
      {&MEDIASUBTYPE_H264, "H264"},
      {&MEDIASUBTYPE_AVC1, "AVC1"},
      {&MEDIASUBTYPE_WVC1, "WVC1"},
      {&MEDIASUBTYPE_NV12, "NV12"},
      {&MEDIASUBTYPE_YV12, "YV12"},
      {&MEDIASUBTYPE_YUY2, "YUY2"},
      {&MEDIASUBTYPE_UYVY, "UYVY"},
      {&MEDIASUBTYPE_Line21_BytePair, "MEDIASUBTYPE_Line21_BytePair"},
      {&MEDIASUBTYPE_KrvnCaptions, "Line 21 GOP packets"},
      {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},
      {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
      {&FORMAT_MPEGVideo, "FORMAT_MPEGVideo"},
      {&GUID_NULL, "any"},
  };
  for (const Known& known : kKnown) {
    if (IsEqualGUID(*known.guid, guid)) return known.name;
  }
  return GuidText(guid);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace krvn::tools
