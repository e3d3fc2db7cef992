/*
 * Lets COM create the elementary-stream source and tell it which file to read. Load probes the
 * file, opens it through the base class and records its name last; GetCurFile hands out copies of
 * that name and of the media type. A non-empty m_file is the shared sign that a file is loaded,
 * and both methods use it under the filter's lock.
 */
#include "tools/krvsource/krvsource.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace krvn::tools {

namespace {

// A file name as the C library opens it: the ANSI code page on Windows, UTF-8 here.
std::string Narrow(LPCOLESTR wide) {
  // The length -1 makes the count include the terminator, which the last resize drops: "a.m2v"
  // counts 6 bytes and ends as 5.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string narrow(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow.data(), bytes, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(bytes - 1));
  return narrow;
}

}  // namespace

CUnknown* WINAPI CKrvSource::CreateInstance(LPUNKNOWN outer, HRESULT* result) {
  HRESULT hr = S_OK;
  auto* source = new (std::nothrow) CKrvSource(outer, &hr);
  if (source == nullptr) hr = E_OUTOFMEMORY;
  if (result != nullptr) *result = hr;
  return source;
}

STDMETHODIMP CKrvSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualIID(riid, IID_IFileSourceFilter))
    return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  return CEsSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CKrvSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (pszFileName == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_file.empty()) return E_UNEXPECTED;
  const std::string path = Narrow(pszFileName);
  if (path.empty()) return E_INVALIDARG;
  // Opened only to tell a file that cannot be opened from one that is no supported stream.
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) {
    m_error = path + ": cannot open the file";
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::fclose(probe);
  if (Open(path, &m_error) != OpenResult::kOk) return VFW_E_UNSUPPORTED_STREAM;
  // Set last, so that a refused file leaves the filter free for another Load.
  m_file = pszFileName;
  return S_OK;
}

STDMETHODIMP CKrvSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  CAutoLock lock(m_pLock);
  if (m_file.empty()) return E_FAIL;
  if (ppszFileName != nullptr) {
    const size_t bytes = (m_file.size() + 1) * sizeof(WCHAR);
    auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (name == nullptr) return E_OUTOFMEMORY;
    std::memcpy(name, m_file.c_str(), bytes);
    *ppszFileName = name;
  }
  if (pmt != nullptr) {
    const HRESULT hr = CopyMediaType(pmt, &MediaType());
    if (FAILED(hr)) {
      // The name is already allocated here; it is taken back so that a failed call leaves the
      // caller nothing to free.
      if (ppszFileName != nullptr) {
        CoTaskMemFree(*ppszFileName);
        *ppszFileName = nullptr;
      }
      return hr;
    }
  }
  return S_OK;
}

}  // namespace krvn::tools
