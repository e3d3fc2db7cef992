#include "tools/filters/source_pin.h"

namespace krvn::tools {

CSourcePin::CSourcePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(objectName, filter, lock, phr, L"Output") {}

STDMETHODIMP CSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualGUID(riid, IID_IMediaSeeking)) {
    return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourcePin::GetCapabilities(DWORD* p) {
  if (p == nullptr) return E_POINTER;
  *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
       AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration |
       AM_SEEKING_Source;
  return S_OK;
}

STDMETHODIMP CSourcePin::CheckCapabilities(DWORD* p) {
  if (p == nullptr) return E_POINTER;
  DWORD mine = 0;
  GetCapabilities(&mine);
  const DWORD asked = *p;
  *p &= mine;
  if (*p == asked) return S_OK;
  return *p == 0 ? E_FAIL : S_FALSE;
}

STDMETHODIMP CSourcePin::IsFormatSupported(const GUID* p) {
  if (p == nullptr) return E_POINTER;
  return IsEqualGUID(*p, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

STDMETHODIMP CSourcePin::QueryPreferredFormat(GUID* p) {
  if (p == nullptr) return E_POINTER;
  *p = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CSourcePin::GetTimeFormat(GUID* p) { return QueryPreferredFormat(p); }

STDMETHODIMP CSourcePin::IsUsingTimeFormat(const GUID* p) { return IsFormatSupported(p); }

STDMETHODIMP CSourcePin::SetTimeFormat(const GUID* p) {
  if (p == nullptr) return E_POINTER;
  return IsEqualGUID(*p, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CSourcePin::GetDuration(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  *p = StreamDuration();
  return S_OK;
}

STDMETHODIMP CSourcePin::GetStopPosition(LONGLONG* p) { return GetDuration(p); }

STDMETHODIMP CSourcePin::GetCurrentPosition(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  *p = StreamPosition();
  return S_OK;
}

STDMETHODIMP CSourcePin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                           LONGLONG Source, const GUID* pSourceFormat) {
  if (pTarget == nullptr) return E_POINTER;
  auto isMediaTime = [](const GUID* f) {
    return f == nullptr || IsEqualGUID(*f, TIME_FORMAT_MEDIA_TIME);
  };
  if (!isMediaTime(pTargetFormat) || !isMediaTime(pSourceFormat)) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}

STDMETHODIMP CSourcePin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG*, DWORD) {
  const DWORD how = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
  if (how == AM_SEEKING_NoPositioning) return S_OK;
  if (pCurrent == nullptr) return E_POINTER;
  REFERENCE_TIME position = *pCurrent;
  if (how == AM_SEEKING_RelativePositioning) position += StreamPosition();
  if (how != AM_SEEKING_AbsolutePositioning && how != AM_SEEKING_RelativePositioning) {
    return E_INVALIDARG;
  }
  if (position < 0) position = 0;
  return SeekTo(position);
}

STDMETHODIMP CSourcePin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  if (pCurrent != nullptr) *pCurrent = StreamPosition();
  if (pStop != nullptr) *pStop = StreamDuration();
  return S_OK;
}

STDMETHODIMP CSourcePin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest != nullptr) *pEarliest = 0;
  if (pLatest != nullptr) *pLatest = StreamDuration();
  return S_OK;
}

STDMETHODIMP CSourcePin::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP CSourcePin::GetRate(double* pdRate) {
  if (pdRate == nullptr) return E_POINTER;
  *pdRate = 1.0;
  return S_OK;
}

STDMETHODIMP CSourcePin::GetPreroll(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  *p = 0;
  return S_OK;
}

}  // namespace krvn::tools
