// CMediaTimeSeeking: what IMediaSeeking is the same for everything that seeks in media time
// (100-nanosecond units) alone: the time format, its conversions, and CheckCapabilities from the
// object's own GetCapabilities. For a stream at its normal rate it also answers the rest from
// the object's GetDuration and GetCurrentPosition: it stops at its end, all of it is available,
// it plays at rate 1 only and needs no preroll. The capabilities, duration, position and
// SetPositions are the object's; so is its IUnknown. An object that knows more (the graph
// asks its renderers) overrides the rest too.
#ifndef KRVN_PLATFORM_DSHOW_MEDIA_TIME_SEEKING_H_
#define KRVN_PLATFORM_DSHOW_MEDIA_TIME_SEEKING_H_

#include "platform/dshow/sdk.h"

class CMediaTimeSeeking : public IMediaSeeking {
 public:
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;

  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

 protected:
  ~CMediaTimeSeeking() = default;
};

#endif  // KRVN_PLATFORM_DSHOW_MEDIA_TIME_SEEKING_H_
