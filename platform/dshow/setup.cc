// Class factory, filter-mapper registration of setup data and the seeking pass-through: the
// parts of the server support that do not depend on the library's template table.
#include <new>

#include "platform/dshow/server.h"

#ifndef _WIN32
#include "platform/win32/registry.h"
#endif

namespace {

// 0x80070002, taken below as the mapper's answer for a filter it has no entry for.
const HRESULT kNotRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

HRESULT SetupRegisterFilter(const AMOVIESETUP_FILTER* psetupdata, IFilterMapper2* pIFM2,
                            BOOL bRegister);

}  // namespace

// One count for all factories of the library, since a server lock concerns the whole module and
// not one class.
std::atomic<LONG> CClassFactory::m_cLocked{0};

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(NAME("Class Factory")), m_pTemplate(pTemplate) {}

// GetInterface stores the pointer and adds the caller's reference.
STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
    return GetInterface(static_cast<IClassFactory*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  // The count is kept in a local because the object, and m_cRef with it, may be gone by the
  // return.
  const LONG left = --m_cRef;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
  if (pv == nullptr) return E_POINTER;
  *pv = nullptr;
  // An aggregated object hands its outer object nothing but its inner IUnknown.
  if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  CUnknown* object = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  // A creation function may return null without setting hr; that must not reach the caller as
  // success with a null pointer.
  if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly.
    delete object;
    return hr;
  }
  // Holds the object during the query. Its count goes 0, 1, then 2 on success, and the release
  // leaves the caller's 1. When the query fails it goes 0, 1, 0, and the release destroys the
  // object. The non-delegating calls act on the object's own count even when an outer object
  // aggregates it.
  object->NonDelegatingAddRef();
  hr = object->NonDelegatingQueryInterface(riid, pv);
  object->NonDelegatingRelease();
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    ++m_cLocked;
  } else {
    --m_cLocked;
  }
  return S_OK;
}

HRESULT WINAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* psetupdata,
                                          IFilterMapper2* pIFM2, BOOL bRegister) {
  if (psetupdata == nullptr || psetupdata->clsID == nullptr || pIFM2 == nullptr) {
    return E_POINTER;
  }
#ifndef _WIN32
  // The old registration's removal and the new one are one change of the registry: the filter
  // never disappears for a program that lists the filters meanwhile.
  krvn::win32::RegistryTransaction transaction(krvn::win32::RegistryTransaction::Kind::kWrite);
  const HRESULT hr = SetupRegisterFilter(psetupdata, pIFM2, bRegister);
  if (FAILED(hr)) return hr;
  const LONG result = transaction.Commit();
  return result == ERROR_SUCCESS ? hr : HRESULT_FROM_WIN32(result);
#else
  return SetupRegisterFilter(psetupdata, pIFM2, bRegister);
#endif
}

namespace {

HRESULT SetupRegisterFilter(const AMOVIESETUP_FILTER* psetupdata, IFilterMapper2* pIFM2,
                            BOOL bRegister) {
  // The old entry goes first in both directions, so that registering again replaces the merit and
  // pins. A first registration finds nothing to remove, which counts as success.
  HRESULT hr = pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
  if (hr == kNotRegistered) hr = S_OK;
  if (FAILED(hr) || !bRegister) return hr;
  REGFILTER2 rf2 = {};
  // Version 1 selects the union member that holds cPins and rgPins. The pin table is passed by
  // pointer and stays in the caller's setup data.
  rf2.dwVersion = 1;
  rf2.dwMerit = psetupdata->dwMerit;
  rf2.cPins = psetupdata->nPins;
  rf2.rgPins = psetupdata->lpPin;
  return pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr,
                               &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
}

}  // namespace

// The calling thread must have COM initialized already; unlike RegisterServer, this function does
// not do it.
HRESULT WINAPI AMovieSetupRegisterFilterWithMapper(const AMOVIESETUP_FILTER* psetupdata,
                                                   BOOL bRegister) {
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  hr = AMovieSetupRegisterFilter2(psetupdata, mapper, bRegister);
  mapper->Release();
  return hr;
}

STDAPI CreatePosPassThru(LPUNKNOWN pAgg, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru) {
  if (ppPassThru == nullptr) return E_POINTER;
  *ppPassThru = nullptr;
  IUnknown* inner = nullptr;
  // COM requires IUnknown to be the interface asked for when an outer object is given. The result
  // is the inner, non-delegating one, whose reference controls the helper's lifetime.
  HRESULT hr = CoCreateInstance(CLSID_SeekingPassThru, pAgg, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&inner));
  if (FAILED(hr)) return hr;
  ISeekingPassThru* passThru = nullptr;
  hr = inner->QueryInterface(IID_ISeekingPassThru, reinterpret_cast<void**>(&passThru));
  if (SUCCEEDED(hr)) {
    hr = passThru->Init(bRenderer, pPin);
    // This reference was needed only for Init. The caller gets the one on inner, and after a
    // failure that one is released too, leaving *ppPassThru null.
    passThru->Release();
  }
  if (FAILED(hr)) {
    inner->Release();
    return hr;
  }
  *ppPassThru = inner;
  return S_OK;
}
