// CMediaTimeSeeking: the half of IMediaSeeking that is the same for everything that seeks in
// media time (100-nanosecond units) alone: the time format, its conversions, and
// CheckCapabilities from the object's own GetCapabilities. Positions, rate and preroll stay
// the object's; so does its IUnknown.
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

 protected:
  ~CMediaTimeSeeking() = default;
};

#endif  // KRVN_PLATFORM_DSHOW_MEDIA_TIME_SEEKING_H_
