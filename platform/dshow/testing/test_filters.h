// Small filters for tests and tools: a push source that delivers numbered, time-stamped samples,
// and a sink (a renderer) that records everything that reaches its input pin.
#ifndef KRVN_PLATFORM_DSHOW_TESTING_TEST_FILTERS_H_
#define KRVN_PLATFORM_DSHOW_TESTING_TEST_FILTERS_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow.h"
#include "platform/dshow/push_source.h"

namespace krvn::dshow::testing {

class CTestPushSource;

// Output pin "Output" of CTestPushSource. Offers the source's media type; sizes its buffers from
// the source's settings and the downstream pin's requirements.
class CTestPushPin : public CPushPin {
 public:
  CTestPushPin(CTestPushSource* pFilter, CCritSec* pLock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

 private:
  CTestPushSource* m_pSource;
};

// CTestPushSource: a source filter with one output pin.
// Configure it before connecting (SetMediaType, SetBuffers) and before pausing (SetStream).
// With a stream configured, Pause from Stopped starts a streaming thread that delivers
// `count` samples while the filter is running (it waits while paused), then end of stream;
// sample i is stamped [i * duration, (i + 1) * duration) and its first byte is i & 0xFF.
// Stop joins the thread. Without a stream, the test drives the pin itself with DeliverSample
// and the Deliver* calls of Pin(), from any one thread.
class CTestPushSource : public CPushSource {
 public:
  CTestPushSource(LPUNKNOWN pUnk, HRESULT* phr);
  ~CTestPushSource() override;

  void SetMediaType(const CMediaType& type) { m_type = type; }
  const CMediaType& MediaType() const { return m_type; }
  void SetBuffers(LONG count, LONG size) {
    m_cBuffers = count;
    m_cbBuffer = size;
  }
  void SetStream(int count, REFERENCE_TIME duration) {
    m_count = count;
    m_duration = duration;
  }
  CTestPushPin* Pin() { return &m_pin; }
  ALLOCATOR_PROPERTIES Negotiated() const { return m_negotiated; }

  // Takes a buffer, stamps it and delivers it.
  HRESULT DeliverSample(REFERENCE_TIME start, REFERENCE_TIME stop, BYTE tag,
                        DWORD typeSpecificFlags = 0);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

 private:
  friend class CTestPushPin;
  bool HasStream() const override { return m_count > 0; }
  void StreamingThread() override;

  CTestPushPin m_pin;
  CMediaType m_type;
  LONG m_cBuffers = 2;
  LONG m_cbBuffer = 4096;
  ALLOCATOR_PROPERTIES m_negotiated = {};
  int m_count = 0;
  REFERENCE_TIME m_duration = 0;
};

// One sample as the sink saw it.
struct ReceivedSample {
  bool timeValid;
  REFERENCE_TIME start;
  REFERENCE_TIME stop;
  LONG length;
  BYTE firstByte;
  DWORD typeSpecificFlags;
  bool discontinuity;
  bool whileRunning;
  std::vector<BYTE> data;  // the sample's bytes, when the sink keeps them
};

class CTestSink;

// Input pin "Input" of CTestSink.
class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  CTestSink* m_pSink;
};

// CTestSink: a renderer with one input pin that accepts the media types given to Accept (a
// GUID_NULL subtype accepts every subtype of its major type) and proposes them in that order.
// It never blocks a sample. End of stream is reported to the graph with EC_COMPLETE once the
// filter runs (at once when running, else at the next Run); a flush cancels a pending one. A
// connected upstream pin may change the type while connected through ReceiveConnection, as a
// video renderer allows. The record is kept under an internal mutex; tests read it with the
// accessors and wait with WaitForSamples / WaitForEndOfStream.
class CTestSink : public CBaseFilter {
 public:
  CTestSink(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid = GUID_NULL);
  ~CTestSink() override;

  void Accept(const GUID& major, const GUID& subtype) { m_accepted.push_back({major, subtype}); }
  void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props) {
    m_requirements = props;
    m_hasRequirements = true;
  }
  CTestSinkPin* Pin() { return &m_pin; }
  // Behaves as the platform's renderers do: no allocator of its own to offer, and no
  // reconnection while active (a new type must then come with a sample).
  void ActLikeThePlatformsRenderers() { m_platformLike = true; }
  // Cues as the platform's renderers do: paused from Stopped, it has not finished pausing
  // (Pause answers S_FALSE, GetState VFW_S_STATE_INTERMEDIATE) until a sample or end of stream
  // has come, and it holds a sample that comes while paused (Receive returns) until it runs,
  // stops or is flushed. Call before pausing.
  void CueLikeThePlatformsRenderers() { m_cues = true; }
  // Keeps every sample's bytes in its record (off by default: most tests need only the times).
  void KeepData(bool keep) { m_keepData = keep; }
  // The media type the pin is connected with now (it changes with a format change).
  CMediaType ConnectionType();

  std::vector<ReceivedSample> Samples();
  int EndOfStreamCount();
  int BeginFlushCount();
  int EndFlushCount();
  int FormatChangeCount();
  // Format changes the connected pin asked for, accepted or not.
  int FormatChangeAttempts();
  // Samples that came with a media type of their own (a format change on the fly).
  int TypedSamples();
  std::vector<REFERENCE_TIME> SegmentStarts();
  bool WaitForSamples(size_t count, DWORD timeoutMs);
  bool WaitForEndOfStream(DWORD timeoutMs);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

 private:
  friend class CTestSinkPin;
  // Cueing: a sample or end of stream has come since the pause (when it cues).
  void Cued();
  // Holds a sample that came while paused until the filter runs, stops or flushes.
  void HoldWhilePaused();
  struct AcceptedType {
    GUID major;
    GUID subtype;
  };

  CCritSec m_lock;
  CTestSinkPin m_pin;
  std::vector<AcceptedType> m_accepted;
  ALLOCATOR_PROPERTIES m_requirements = {};
  bool m_hasRequirements = false;
  std::atomic<bool> m_keepData{false};
  std::atomic<bool> m_platformLike{false};

  std::mutex m_recordMutex;
  std::condition_variable m_recorded;
  std::vector<ReceivedSample> m_samples;
  std::vector<REFERENCE_TIME> m_segments;
  int m_endOfStream = 0;
  int m_beginFlush = 0;
  int m_endFlush = 0;
  int m_formatChanges = 0;
  int m_formatAttempts = 0;
  int m_typedSamples = 0;
  bool m_completionPending = false;
  std::atomic<bool> m_cues{false};
  bool m_paused = false;    // under m_recordMutex: paused, and a sample is held
  bool m_cueing = false;    // under m_recordMutex: paused from Stopped, nothing came yet
  bool m_flushing = false;  // under m_recordMutex
};

}  // namespace krvn::dshow::testing

#endif  // KRVN_PLATFORM_DSHOW_TESTING_TEST_FILTERS_H_
