// CSourcePin: the output pin of our source filters. It answers IMediaSeeking in media time for
// its source, as a splitter's pin does; the source says how long the stream is, where it is,
// and how to start it somewhere else.
#ifndef KRVN_TOOLS_FILTERS_SOURCE_PIN_H_
#define KRVN_TOOLS_FILTERS_SOURCE_PIN_H_

#include "platform/dshow.h"

namespace krvn::tools {

class CSourcePin : public CBaseOutputPin, public IMediaSeeking {
 public:
  CSourcePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking
  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

 protected:
  // The stream's length (0 when unknown) and the position of the last delivered sample.
  virtual REFERENCE_TIME StreamDuration() const = 0;
  virtual REFERENCE_TIME StreamPosition() const = 0;
  // Starts the stream at `position` (not negative).
  virtual HRESULT SeekTo(REFERENCE_TIME position) = 0;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_SOURCE_PIN_H_
