// CKrvSource: the elementary-stream source as a registered DirectShow source filter, created
// through COM by the platform's graph builder (RenderFile, AddSourceFilter), which names the
// file through IFileSourceFilter::Load before the filter has a pin. Load runs on the
// application's thread before the filter is in a running graph; streaming is CEsSource's.
#ifndef KRVN_TOOLS_KRVSOURCE_KRVSOURCE_H_
#define KRVN_TOOLS_KRVSOURCE_KRVSOURCE_H_

#include <string>

#include "platform/dshow.h"
#include "tools/filters/es_source.h"

namespace krvn::tools {

class CKrvSource : public CEsSource, public IFileSourceFilter {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFileSourceFilter. Load opens and indexes the file once: a file that cannot be opened is
  // refused with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), one that is not an MPEG-1, MPEG-2 or
  // H.264 elementary stream with VFW_E_UNSUPPORTED_STREAM, a second Load with E_UNEXPECTED. The
  // media type argument is not needed: the stream says what it is.
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  // The file (CoTaskMemAlloc'd) and the media type the pin offers (either may be null);
  // E_FAIL before a file was loaded.
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

  // The reason the last Load failed, for a program that asks.
  const std::string& LoadError() const { return m_error; }

 private:
  CKrvSource(LPUNKNOWN outer, HRESULT* result) : CEsSource(outer, result) {}

  std::wstring m_file;  // empty until a Load succeeded
  std::string m_error;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_KRVSOURCE_KRVSOURCE_H_
