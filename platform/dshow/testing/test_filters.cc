/*
 * Streams tagged samples from a push source and records what a sink receives, so that tests can
 * compare the two ends. The source's thread waits at the gate, fills each buffer with its index
 * and delivers it; the sink's pin stores a record, wakes waiting tests and, if the sink cues,
 * holds the thread while paused. The sink's m_lock covers state and connection, m_recordMutex the
 * records and cue flags. Pause and ReceiveConnection take m_recordMutex while they hold m_lock, so
 * code that holds m_recordMutex must not go on to take m_lock.
 */
#include "platform/dshow/testing/test_filters.h"

#include <string.h>

#include <chrono>
#include <cstdio>

namespace krvn::dshow::testing {

namespace {

// Class identifier of the push source: {6C1F0B52-5E8A-4E37-9A0C-3B4D2E71A6F1}.
constexpr GUID kPushSourceClsid = {
    0x6c1f0b52, 0x5e8a, 0x4e37, {0x9a, 0x0c, 0x3b, 0x4d, 0x2e, 0x71, 0xa6, 0xf1}};

}  // namespace

// CTestPushPin ------------------------------------------------------------------------------

CTestPushPin::CTestPushPin(CTestPushSource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CPushPin(NAME("Test push pin"), pFilter, pLock, phr, L"Output"), m_pSource(pFilter) {}

// Only the major type and subtype are compared; a type with another format block, such as a
// different picture size, is accepted.
HRESULT CTestPushPin::CheckMediaType(const CMediaType* pmt) {
  const CMediaType& mine = m_pSource->m_type;
  if (!IsEqualGUID(*pmt->Type(), *mine.Type()) || !IsEqualGUID(*pmt->Subtype(), *mine.Subtype())) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT CTestPushPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(m_pSource->m_type);
}

// Raises the downstream request to the source's minimum and never lowers it. If downstream asks
// for 3 buffers of 0 bytes and the source wants 2 of 1000, the allocator is asked for 3 of 1000.
// An unset alignment becomes 1.
HRESULT CTestPushPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  ALLOCATOR_PROPERTIES request = *pRequest;
  if (request.cBuffers < m_pSource->m_cBuffers) request.cBuffers = m_pSource->m_cBuffers;
  if (request.cbBuffer < m_pSource->m_cbBuffer) request.cbBuffer = m_pSource->m_cbBuffer;
  if (request.cbAlign <= 0) request.cbAlign = 1;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = pAlloc->SetProperties(&request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties may succeed with less than was asked for, so the actual values are compared too.
  // Only an accepted result reaches m_negotiated.
  if (actual.cBuffers < request.cBuffers || actual.cbBuffer < request.cbBuffer) return E_FAIL;
  m_pSource->m_negotiated = actual;
  return S_OK;
}

// CTestPushSource ---------------------------------------------------------------------------

CTestPushSource::CTestPushSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CPushSource(NAME("Test push source"), pUnk, kPushSourceClsid, phr),
      m_pin(this, &m_lock, phr) {}

// The streaming thread uses m_pin and m_gate, which are destroyed after this body, so it has to be
// stopped here.
CTestPushSource::~CTestPushSource() { StopStreaming(); }

// Fills the whole buffer with tag, so the sink can recognize the sample by its first byte. Once a
// buffer is obtained, every path leads to the Release at the end, which lets the allocator reuse
// it.
HRESULT CTestPushSource::DeliverSample(REFERENCE_TIME start, REFERENCE_TIME stop, BYTE tag,
                                       DWORD typeSpecificFlags) {
  IMediaSample* sample = nullptr;
  HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (SUCCEEDED(hr)) {
    const LONG size = sample->GetSize();
    memset(data, tag, static_cast<size_t>(size));
    sample->SetActualDataLength(size);
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    if (typeSpecificFlags != 0) {
      IMediaSample2* sample2 = nullptr;
      if (SUCCEEDED(
              sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
        AM_SAMPLE2_PROPERTIES props = {};
        // The properties also carry the times, length and sync flag set above. They are read back
        // first so that writing the structure changes only the type-specific flags.
        sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
        props.dwTypeSpecificFlags = typeSpecificFlags;
        hr = sample2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
        sample2->Release();
      }
    }
    if (SUCCEEDED(hr)) hr = m_pin.Deliver(sample);
  }
  sample->Release();
  return hr;
}

// Sample i covers i to i + 1 durations: with a duration of 400000, sample 2 runs from 800000 to
// 1200000. The tag is the low byte of i, so it starts again at 0 with sample 256.
void CTestPushSource::StreamingThread() {
  m_pin.DeliverNewSegment(0, m_count * m_duration, 1.0);
  for (int i = 0; i < m_count; ++i) {
    // False means that the filter is stopping; the thread then leaves without an end of stream.
    if (!m_gate.WaitRunning()) return;
    const HRESULT hr =
        DeliverSample(i * m_duration, (i + 1) * m_duration, static_cast<BYTE>(i & 0xFF));
    // Decommitted (stopping) or refused downstream: the stream ends here.
    if (hr == VFW_E_NOT_COMMITTED) return;
    // Unlike the returns above, this still sends the end of stream, so a sink that refused a
    // sample can finish.
    if (FAILED(hr)) break;
  }
  m_pin.DeliverEndOfStream();
}

// CTestSinkPin ------------------------------------------------------------------------------

CTestSinkPin::CTestSinkPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Test sink pin"), pFilter, pLock, phr, L"Input"), m_pSink(pFilter) {}

// An entry with subtype GUID_NULL accepts every subtype of its major type. An empty list accepts
// nothing.
HRESULT CTestSinkPin::CheckMediaType(const CMediaType* pmt) {
  for (const auto& type : m_pSink->m_accepted) {
    if (!IsEqualGUID(type.major, *pmt->Type())) continue;
    if (IsEqualGUID(type.subtype, GUID_NULL) || IsEqualGUID(type.subtype, *pmt->Subtype())) {
      return S_OK;
    }
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers the accepted list in order. A wildcard entry is offered with GUID_NULL as its subtype, so
// the other pin has to supply a concrete one.
HRESULT CTestSinkPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (static_cast<size_t>(iPosition) >= m_pSink->m_accepted.size()) return VFW_S_NO_MORE_ITEMS;
  pMediaType->InitMediaType();
  pMediaType->SetType(&m_pSink->m_accepted[iPosition].major);
  pMediaType->SetSubtype(&m_pSink->m_accepted[iPosition].subtype);
  return S_OK;
}

STDMETHODIMP CTestSinkPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
  {
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr && m_Connected == pConnector) {
      // A format change from the connected pin, possibly while streaming.
      {
        std::lock_guard<std::mutex> record(m_pSink->m_recordMutex);
        // Counted before any check, so that m_formatAttempts includes refused changes while
        // m_formatChanges has only those that took effect.
        ++m_pSink->m_formatAttempts;
      }
      // In this mode the format can change only while the filter is stopped.
      if (m_pSink->m_platformLike && !m_pSink->IsStopped()) return VFW_E_NOT_STOPPED;
      CMediaType type;
      HRESULT hr = type.Set(*pmt);
      if (SUCCEEDED(hr)) hr = CheckMediaType(&type);
      if (hr != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
      hr = SetMediaType(&type);
      if (FAILED(hr)) return hr;
      std::lock_guard<std::mutex> record(m_pSink->m_recordMutex);
      ++m_pSink->m_formatChanges;
      return S_OK;
    }
  }
  return CBaseInputPin::ReceiveConnection(pConnector, pmt);
}

STDMETHODIMP CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  if (pProps == nullptr) return E_POINTER;
  if (!m_pSink->m_hasRequirements) return E_NOTIMPL;
  *pProps = m_pSink->m_requirements;
  return S_OK;
}

// Without an allocator from this pin, the output pin has to bring its own.
STDMETHODIMP CTestSinkPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (m_pSink->m_platformLike) {
    if (ppAllocator != nullptr) *ppAllocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
  }
  return CBaseInputPin::GetAllocator(ppAllocator);
}

STDMETHODIMP CTestSinkPin::Receive(IMediaSample* pSample) {
  // The base call checks the streaming state and fills m_SampleProps, which everything below
  // reads. A sample it does not answer with S_OK, for example during a flush, is not recorded.
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    // The type came with the sample (the base pin checked it): from now on it is the
    // connection's.
    CMediaType type;
    if (SampleMediaType(pSample, &type) == S_OK) {
      CAutoLock lock(m_pLock);
      SetMediaType(&type);
    }
    std::lock_guard<std::mutex> record(m_pSink->m_recordMutex);
    ++m_pSink->m_typedSamples;
  }
  ReceivedSample record = {};
  record.timeValid = (m_SampleProps.dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
  record.start = m_SampleProps.tStart;
  record.stop = m_SampleProps.tStop;
  record.length = m_SampleProps.lActual;
  record.firstByte = m_SampleProps.lActual > 0 && m_SampleProps.pbBuffer != nullptr
                         ? m_SampleProps.pbBuffer[0]
                         : 0;
  record.typeSpecificFlags = m_SampleProps.dwTypeSpecificFlags;
  record.discontinuity = (m_SampleProps.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0;
  if (m_pSink->m_keepData && m_SampleProps.pbBuffer != nullptr && m_SampleProps.lActual > 0)
    record.data.assign(m_SampleProps.pbBuffer, m_SampleProps.pbBuffer + m_SampleProps.lActual);
  FILTER_STATE state = State_Stopped;
  // Asked before m_recordMutex is taken, because a cueing sink's GetState locks that mutex itself.
  // The state is filled in even when the result is VFW_S_STATE_INTERMEDIATE, so the result is not
  // needed.
  m_pSink->GetState(0, &state);
  record.whileRunning = state == State_Running;
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_recordMutex);
    m_pSink->m_samples.push_back(record);
  }
  // The order matters: the sample is recorded and the cue reported before the thread may block.
  // Holding first would leave WaitForSamples and GetState waiting for a sample that has already
  // arrived.
  m_pSink->m_recorded.notify_all();
  m_pSink->Cued();
  m_pSink->HoldWhilePaused();
  return S_OK;
}

CMediaType CTestSink::ConnectionType() {
  // A format change sets the type under this same lock, so the copy returned is never half old and
  // half new.
  CAutoLock lock(&m_lock);
  return m_pin.CurrentMediaType();
}

STDMETHODIMP CTestSinkPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_recordMutex);
    ++m_pSink->m_endOfStream;
    FILTER_STATE state = State_Stopped;
    // The base version is named because CTestSink::GetState would lock m_recordMutex again. Run
    // changes the state before it takes this mutex, so either this call sees State_Running and
    // sends EC_COMPLETE, or Run finds m_completionPending and sends it. It is sent once, not twice
    // or never.
    m_pSink->CBaseFilter::GetState(0, &state);
    notify = state == State_Running;
    m_pSink->m_completionPending = !notify;
  }
  m_pSink->m_recorded.notify_all();
  m_pSink->Cued();
  if (notify) m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CTestSinkPin::BeginFlush() {
  // The base call comes first, so that new samples are already refused when m_flushing frees the
  // one in HoldWhilePaused. A completion still waiting for Run belongs to the flushed data and is
  // dropped.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_recordMutex);
    ++m_pSink->m_beginFlush;
    m_pSink->m_completionPending = false;
    m_pSink->m_flushing = true;
  }
  m_pSink->m_recorded.notify_all();
  return hr;
}

STDMETHODIMP CTestSinkPin::EndFlush() {
  const HRESULT hr = CBaseInputPin::EndFlush();
  std::lock_guard<std::mutex> lock(m_pSink->m_recordMutex);
  ++m_pSink->m_endFlush;
  // From here a sample that arrives while paused is held again.
  m_pSink->m_flushing = false;
  return hr;
}

STDMETHODIMP CTestSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  std::lock_guard<std::mutex> lock(m_pSink->m_recordMutex);
  m_pSink->m_segments.push_back(tStart);
  return S_OK;
}

// CTestSink ---------------------------------------------------------------------------------

CTestSink::CTestSink(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid)
    : CBaseFilter(NAME("Test sink"), pUnk, &m_lock, clsid, phr), m_pin(this, &m_lock, phr) {}

CTestSink::~CTestSink() = default;

// Returns a copy, so a test can look through it while the streaming thread adds more.
std::vector<ReceivedSample> CTestSink::Samples() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_samples;
}

int CTestSink::EndOfStreamCount() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_endOfStream;
}

int CTestSink::BeginFlushCount() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_beginFlush;
}

int CTestSink::EndFlushCount() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_endFlush;
}

int CTestSink::FormatChangeCount() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_formatChanges;
}

// Counts types that arrived attached to a sample; those made through ReceiveConnection are in
// FormatChangeCount.
int CTestSink::TypedSamples() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_typedSamples;
}

int CTestSink::FormatChangeAttempts() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_formatAttempts;
}

std::vector<REFERENCE_TIME> CTestSink::SegmentStarts() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_segments;
}

// Compares count with the total in m_samples, not with new arrivals: with 5 recorded, a wait for 5
// returns at once. False means that the time ran out.
bool CTestSink::WaitForSamples(size_t count, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_recordMutex);
  return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_samples.size() >= count; });
}

bool CTestSink::WaitForEndOfStream(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_recordMutex);
  return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_endOfStream > 0; });
}

// The flags are cleared before the base stops the filter, so a streaming thread held in
// HoldWhilePaused gets out and does not delay the stop.
STDMETHODIMP CTestSink::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_completionPending = false;
    m_paused = m_cueing = false;
  }
  m_recorded.notify_all();
  return CBaseFilter::Stop();
}

STDMETHODIMP CTestSink::Pause() {
  CAutoLock lock(&m_lock);
  // Read before the base call changes m_State. Only a pause from stopped waits for a first sample;
  // one from running already has data, and an unconnected pin would wait forever.
  const bool fromStopped = m_State == State_Stopped;
  const HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr) || !m_cues) return hr;
  std::lock_guard<std::mutex> record(m_recordMutex);
  m_paused = true;
  if (fromStopped && m_pin.IsConnected()) m_cueing = true;
  // S_FALSE tells the graph that the pause is not complete yet; GetState reports when it is.
  return m_cueing ? S_FALSE : hr;
}

STDMETHODIMP CTestSink::Run(REFERENCE_TIME tStart) {
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    notify = m_completionPending;
    m_completionPending = false;
    // Lets the held sample go on and ends a cue that no sample has completed.
    m_paused = m_cueing = false;
  }
  m_recorded.notify_all();
  if (notify) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

// Waits up to dwMSecs for the first sample or end of stream after a pause. With 0 it only looks,
// and answers VFW_S_STATE_INTERMEDIATE while the cue is open.
STDMETHODIMP CTestSink::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  const HRESULT hr = CBaseFilter::GetState(dwMSecs, State);
  if (FAILED(hr) || !m_cues) return hr;
  std::unique_lock<std::mutex> lock(m_recordMutex);
  const bool cued =
      m_recorded.wait_for(lock, std::chrono::milliseconds(dwMSecs), [this] { return !m_cueing; });
  return cued ? hr : VFW_S_STATE_INTERMEDIATE;
}

void CTestSink::Cued() {
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_cueing = false;
  }
  m_recorded.notify_all();
}

void CTestSink::HoldWhilePaused() {
  if (!m_cues) return;
  // A renderer holds the sample until the graph runs or flushes. A test that does neither
  // would hang here: after a generous bound the sample goes on, with a line that says why the
  // test then sees it too early.
  constexpr auto kHoldBound = std::chrono::seconds(60);
  std::unique_lock<std::mutex> lock(m_recordMutex);
  // m_flushing ends the hold as well, since a flush while paused must get the streaming thread
  // back without a Run.
  if (!m_recorded.wait_for(lock, kHoldBound, [this] { return !m_paused || m_flushing; }))
    std::fprintf(stderr, "CTestSink: paused for %lld s with neither a run nor a flush\n",
                 static_cast<long long>(kHoldBound.count()));
}

}  // namespace krvn::dshow::testing
