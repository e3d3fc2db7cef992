/*
 * Answers the part of IMediaSeeking that follows from using media time alone at rate 1. Nothing is
 * stored here: positions and capabilities come from virtual calls to the object's GetDuration,
 * GetCurrentPosition and GetCapabilities. An override of one of these, or of GetStopPosition,
 * therefore also changes the methods built on it.
 */
#include "platform/dshow/media_time_seeking.h"

namespace {

// A format left out means the one in use: media time.
bool IsMediaTime(const GUID* format) {
  return format == nullptr || IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME);
}

}  // namespace

// The argument is in and out: it brings the wanted bits and returns those available. Wanted 7 with
// 5 available gives 5 and S_FALSE; no common bit gives E_FAIL; wanting nothing gives S_OK.
STDMETHODIMP CMediaTimeSeeking::CheckCapabilities(DWORD* pCapabilities) {
  if (pCapabilities == nullptr) return E_POINTER;
  DWORD have = 0;
  const HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  const DWORD wanted = *pCapabilities;
  *pCapabilities &= have;
  if (*pCapabilities == wanted) return S_OK;
  return *pCapabilities != 0 ? S_FALSE : E_FAIL;
}

STDMETHODIMP CMediaTimeSeeking::IsFormatSupported(const GUID* pFormat) {
  if (pFormat == nullptr) return E_POINTER;
  // S_FALSE still passes SUCCEEDED, so callers compare with S_OK. SetTimeFormat refuses the same
  // formats with a real error.
  return IsEqualGUID(*pFormat, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaTimeSeeking::QueryPreferredFormat(GUID* pFormat) {
  if (pFormat == nullptr) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CMediaTimeSeeking::GetTimeFormat(GUID* pFormat) {
  return QueryPreferredFormat(pFormat);
}

STDMETHODIMP CMediaTimeSeeking::IsUsingTimeFormat(const GUID* pFormat) {
  return IsFormatSupported(pFormat);
}

STDMETHODIMP CMediaTimeSeeking::SetTimeFormat(const GUID* pFormat) {
  if (pFormat == nullptr) return E_POINTER;
  return IsEqualGUID(*pFormat, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CMediaTimeSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                                  LONGLONG Source, const GUID* pSourceFormat) {
  if (pTarget == nullptr) return E_POINTER;
  // With both formats equal to media time the conversion is a plain copy.
  if (!IsMediaTime(pTargetFormat) || !IsMediaTime(pSourceFormat)) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}

STDMETHODIMP CMediaTimeSeeking::GetStopPosition(LONGLONG* pStop) { return GetDuration(pStop); }

STDMETHODIMP CMediaTimeSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  // Either pointer may be null. A failed current position leaves the stop position unqueried.
  HRESULT hr = S_OK;
  if (pCurrent != nullptr) hr = GetCurrentPosition(pCurrent);
  if (SUCCEEDED(hr) && pStop != nullptr) hr = GetStopPosition(pStop);
  return hr;
}

STDMETHODIMP CMediaTimeSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest != nullptr) *pEarliest = 0;
  return pLatest != nullptr ? GetDuration(pLatest) : S_OK;
}

// The exact comparison is enough, as 1.0 has an exact double value.
STDMETHODIMP CMediaTimeSeeking::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP CMediaTimeSeeking::GetRate(double* pdRate) {
  if (pdRate == nullptr) return E_POINTER;
  *pdRate = 1.0;
  return S_OK;
}

STDMETHODIMP CMediaTimeSeeking::GetPreroll(LONGLONG* pllPreroll) {
  if (pllPreroll == nullptr) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}
