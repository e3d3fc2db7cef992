/*
 * Counts live base-class objects and gives COM objects their identity: without an outer object, an
 * object is its own owner and deletes itself when its reference count falls to zero.
 */
#include "platform/dshow/base_object.h"

std::atomic<LONG> CBaseObject::m_cObjects{0};

CBaseObject::CBaseObject(LPCWSTR pName) : m_pName(pName) { ++m_cObjects; }

CBaseObject::~CBaseObject() { --m_cObjects; }

CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CBaseObject(pName), m_pUnknown(pUnk != nullptr ? pUnk : &m_inner) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Answers with the inner IUnknown, so an aggregating outer object holds this object itself and
  // not a pointer that delegates back to the outer one.
  if (IsEqualGUID(riid, IID_IUnknown)) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG left = --m_cRef;
  if (left == 0) {
    // A destructor that hands out and releases a reference to itself must not delete twice.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
