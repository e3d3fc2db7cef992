// What our source filters share: CSourcePin, the output pin that answers IMediaSeeking in media
// time for its source, as a splitter's pin does (the source says how long the stream is, where
// it is, and how to start it somewhere else); CStreamingSource, the filter with one streaming
// thread that delivers the file's one stream, and CStreamingSourcePin, its pin.
#ifndef KRVN_TOOLS_FILTERS_SOURCE_PIN_H_
#define KRVN_TOOLS_FILTERS_SOURCE_PIN_H_

#include <atomic>
#include <cstdint>

#include "platform/dshow.h"
#include "platform/dshow/media_time_seeking.h"
#include "platform/dshow/push_source.h"

namespace krvn::tools {

class CSourcePin : public CPushPin, public CMediaTimeSeeking {
 public:
  CSourcePin(LPCWSTR objectName, CPushSource* filter, CCritSec* lock, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking, in media time at the normal rate (the rest: CMediaTimeSeeking)
  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;

 protected:
  // The stream's length (0 when unknown) and the position of the last delivered sample.
  virtual REFERENCE_TIME StreamDuration() const = 0;
  virtual REFERENCE_TIME StreamPosition() const = 0;
  // Starts the stream at `position` (not negative).
  virtual HRESULT SeekTo(REFERENCE_TIME position) = 0;
};

class CStreamingSource;

// Output pin "Output" of a CStreamingSource: offers the source's one media type and sizes the
// buffers for its largest sample; its streaming follows the pin's activity (CPushPin).
class CStreamingSourcePin : public CSourcePin {
 public:
  CStreamingSourcePin(LPCWSTR objectName, CStreamingSource* source, CCritSec* lock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

  REFERENCE_TIME StreamDuration() const override;
  REFERENCE_TIME StreamPosition() const override;
  HRESULT SeekTo(REFERENCE_TIME position) override;

 private:
  CStreamingSource* m_pSource;
};

// CStreamingSource: a push source (CPushSource) whose streaming thread (StreamingThread, the
// derived source's) delivers the file's stream from m_segmentStart on, from Pause or once the
// graph runs as the derived source chooses (m_gate says when it runs). A seek (SetPosition)
// while stopped takes effect at the next Pause; while active the stream is flushed downstream
// and restarted. A derived source's destructor stops the streaming first.
class CStreamingSource : public CPushSource {
 public:
  CStreamingSource(LPCWSTR name, LPCWSTR pinName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);

  const CMediaType& MediaType() const { return m_type; }
  int64_t SamplesDelivered() const { return m_delivered; }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

 protected:
  friend class CStreamingSourcePin;
  // A derived source has a stream (HasStream) once its file is open.
  // Bytes each buffer must hold.
  virtual LONG BufferSize() const = 0;
  virtual REFERENCE_TIME StreamDuration() const = 0;

  HRESULT SetPosition(REFERENCE_TIME position);

  CStreamingSourcePin m_pin;
  CMediaType m_type;

  std::atomic<REFERENCE_TIME> m_segmentStart{0};  // position the stream starts from
  std::atomic<REFERENCE_TIME> m_current{0};       // position of the last delivered sample
  std::atomic<int64_t> m_delivered{0};
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_SOURCE_PIN_H_
