// The seeking pass-through: IMediaSeeking of a filter's output side answered by the filter
// upstream of one of its input pins.
#include <new>

#include "platform/dshow/runtime/internal.h"

namespace krvn::dshow {

namespace {

// Created aggregated by a pin or filter (CreatePosPassThru) and bound once with Init, on the
// application's thread. Each seeking call asks the pin's connected upstream pin for its
// IMediaSeeking at the time of the call, so a reconnection needs no new binding. The bound pin
// is not referenced: it belongs to the object that aggregates this one.
class CPosPassThru : public CUnknown, public IMediaSeeking, public ISeekingPassThru {
 public:
  // A null pUnk makes the object its own owner; otherwise the IUnknown methods that callers reach
  // go to pUnk, and this object's lifetime follows the aggregating one.
  explicit CPosPassThru(LPUNKNOWN pUnk) : CUnknown(NAME("Seeking pass-through"), pUnk) {}

  // Supplies the delegating QueryInterface, AddRef and Release that both interfaces inherit; they
  // go to the owner, so a client can get from IMediaSeeking back to the interfaces of the
  // aggregating object.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IMediaSeeking)) {
      return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_ISeekingPassThru)) {
      return GetInterface(static_cast<ISeekingPassThru*>(this), ppv);
    }
    // The base class answers IUnknown and turns down other interfaces with E_NOINTERFACE.
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP Init(BOOL bSupportRendering, IPin* pPin) override {
    if (pPin == nullptr) return E_POINTER;
    // A second Init fails even with the same pin, so the binding cannot change under a client
    // already seeking through it.
    if (m_pPin != nullptr) return E_UNEXPECTED;
    // Stored without AddRef: a counted reference to a pin of the aggregating object would form a
    // cycle that keeps both alive.
    m_pPin = pPin;
    m_bRendering = bSupportRendering;
    return S_OK;
  }

  STDMETHODIMP GetCapabilities(DWORD* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetCapabilities(p); });
  }
  STDMETHODIMP CheckCapabilities(DWORD* p) override {
    return Forward([&](IMediaSeeking* s) { return s->CheckCapabilities(p); });
  }
  STDMETHODIMP IsFormatSupported(const GUID* p) override {
    return Forward([&](IMediaSeeking* s) { return s->IsFormatSupported(p); });
  }
  STDMETHODIMP QueryPreferredFormat(GUID* p) override {
    return Forward([&](IMediaSeeking* s) { return s->QueryPreferredFormat(p); });
  }
  STDMETHODIMP GetTimeFormat(GUID* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetTimeFormat(p); });
  }
  STDMETHODIMP IsUsingTimeFormat(const GUID* p) override {
    return Forward([&](IMediaSeeking* s) { return s->IsUsingTimeFormat(p); });
  }
  STDMETHODIMP SetTimeFormat(const GUID* p) override {
    return Forward([&](IMediaSeeking* s) { return s->SetTimeFormat(p); });
  }
  STDMETHODIMP GetDuration(LONGLONG* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetDuration(p); });
  }
  STDMETHODIMP GetStopPosition(LONGLONG* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetStopPosition(p); });
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
  }
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override {
    return Forward([&](IMediaSeeking* s) {
      return s->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
    });
  }
  // The caller's own pointers go upstream, so times that the upstream filter writes back under the
  // seeking flags land directly in the caller's variables.
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override {
    return Forward([&](IMediaSeeking* s) {
      return s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
    });
  }
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override {
    return Forward([&](IMediaSeeking* s) { return s->GetPositions(pCurrent, pStop); });
  }
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override {
    return Forward([&](IMediaSeeking* s) { return s->GetAvailable(pEarliest, pLatest); });
  }
  STDMETHODIMP SetRate(double dRate) override {
    return Forward([&](IMediaSeeking* s) { return s->SetRate(dRate); });
  }
  STDMETHODIMP GetRate(double* pdRate) override {
    return Forward([&](IMediaSeeking* s) { return s->GetRate(pdRate); });
  }
  STDMETHODIMP GetPreroll(LONGLONG* p) override {
    return Forward([&](IMediaSeeking* s) { return s->GetPreroll(p); });
  }

 private:
  // Runs one seeking call against whatever is connected now. Call receives a borrowed
  // IMediaSeeking that is valid only during the call, so it must not keep the pointer.
  template <typename Call>
  HRESULT Forward(Call call) {
    if (m_pPin == nullptr) return E_UNEXPECTED;
    IPin* upstream = nullptr;
    HRESULT hr = m_pPin->ConnectedTo(&upstream);
    // Every failure of ConnectedTo is reported as not connected, whatever its own code.
    if (FAILED(hr) || upstream == nullptr) return VFW_E_NOT_CONNECTED;
    IMediaSeeking* seeking = nullptr;
    hr = upstream->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    // Released before the result is checked, so both outcomes drop the pin; a successful query
    // holds a reference of its own.
    upstream->Release();
    // An upstream pin without IMediaSeeking yields E_NOTIMPL, not E_NOINTERFACE, as though the
    // method itself were unsupported.
    if (FAILED(hr)) return E_NOTIMPL;
    // The upstream result is returned unchanged, so success codes such as S_FALSE from
    // CheckCapabilities survive.
    hr = call(seeking);
    seeking->Release();
    return hr;
  }

  // Null until Init succeeds; until then each forwarded call returns E_UNEXPECTED.
  IPin* m_pPin = nullptr;
  BOOL m_bRendering = FALSE;
};

}  // namespace

// Follows the class factory's creation signature: the object comes back with no reference taken
// yet, and *phr is written only when allocation fails.
CUnknown* WINAPI CreateSeekingPassThru(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* passThru = new (std::nothrow) CPosPassThru(pUnk);
  if (passThru == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return passThru;
}

}  // namespace krvn::dshow
