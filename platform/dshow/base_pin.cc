/*
 * Negotiates a connection between two pins, then carries samples, flushes and stream ends across
 * it. Connect runs under the connecting pin's lock: AgreeMediaType picks the source of candidates,
 * TryMediaTypes walks an enumeration, and AttemptConnection tries one type on both pins and undoes
 * a failed try. On an output pin, CheckConnect must come first, as it fetches the peer's
 * IMemInputPin through which CompleteConnect settles the allocator. While streaming,
 * GetDeliveryBuffer takes a sample from that allocator, Deliver hands it to the peer's Receive,
 * and CheckStreaming decides there whether it may pass.
 */
#include <string.h>
#include <wchar.h>

#include <new>

#include "platform/dshow/base_filter.h"

// CBasePin ----------------------------------------------------------------------------------

CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {
  if (pName != nullptr) {
    const size_t length = wcslen(pName) + 1;
    m_pName = new (std::nothrow) WCHAR[length];
    if (m_pName != nullptr) memcpy(m_pName, pName, length * sizeof(WCHAR));
  }
}

CBasePin::~CBasePin() {
  // A filter is stopped and its pins disconnected before it goes; a pin still holding its peer
  // releases it so nothing leaks.
  if (m_Connected != nullptr) m_Connected->Release();
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IPin)) return GetInterface(static_cast<IPin*>(this), ppv);
  if (IsEqualGUID(riid, IID_IQualityControl)) {
    return GetInterface(static_cast<IQualityControl*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// References go to the filter's count and the pin's own m_cRef is left alone, so releasing a pin
// does not delete it. Whoever owns the pin has to destroy it explicitly.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (pReceivePin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  if (pmt == nullptr) return AgreeMediaType(pReceivePin, nullptr);
  CMediaType type;
  const HRESULT hr = type.Set(*pmt);
  if (FAILED(hr)) return hr;
  return AgreeMediaType(pReceivePin, &type);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt != nullptr && !pmt->IsPartiallySpecified()) {
    return AttemptConnection(pReceivePin, pmt);
  }
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int round = 0; round < 2; ++round) {
    // With m_bTryMyTypesFirst false, round 0 gives (true == false), so the receiving pin's types
    // come first, and round 1 gives (false == false), so this pin's follow. With it true the order
    // is reversed.
    const bool mine = (round == 0) == m_bTryMyTypesFirst;
    IEnumMediaTypes* types = nullptr;
    HRESULT hr = mine ? EnumMediaTypes(&types) : pReceivePin->EnumMediaTypes(&types);
    if (FAILED(hr) || types == nullptr) continue;
    hr = TryMediaTypes(pReceivePin, pmt, types);
    types->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // A refusal by the other side says more than "no types".
    if (hr != E_FAIL && hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != E_INVALIDARG) hrFailure = hr;
  }
  return hrFailure;
}

// Tries the enumerated types in order and stops at the first that connects. When none does, the
// result is the last failure more specific than E_FAIL, E_INVALIDARG or VFW_E_NO_ACCEPTABLE_TYPES;
// for example, VFW_E_TYPE_NOT_ACCEPTED followed by E_FAIL gives VFW_E_TYPE_NOT_ACCEPTED.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* candidate = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &candidate, &fetched) != S_OK || fetched != 1) break;
    CMediaType type;
    HRESULT hr = type.Set(*candidate);
    DeleteMediaType(candidate);
    if (FAILED(hr)) return hr;
    if (pmt != nullptr && !type.MatchesPartial(pmt)) continue;
    hr = AttemptConnection(pReceivePin, &type);
    if (SUCCEEDED(hr)) return hr;
    if (hr != E_FAIL && hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != E_INVALIDARG) hrFailure = hr;
  }
  return hrFailure;
}

// Makes one attempt with one type. The caller holds this pin's lock; a CBasePin on the other side
// takes its own in ReceiveConnection. A failed attempt leaves this pin unconnected, so
// TryMediaTypes can go straight on to the next candidate.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  // Only S_OK accepts a type. S_FALSE is a refusal but passes SUCCEEDED, so it is turned into an
  // error; otherwise the caller would take the pins for connected.
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  // The peer is recorded before the calls that follow, so SetMediaType, CompleteConnect and a peer
  // that asks during ReceiveConnection already see this pin as connected.
  m_Connected = pReceivePin;
  m_Connected->AddRef();
  hr = SetMediaType(pmt);
  if (SUCCEEDED(hr)) hr = pReceivePin->ReceiveConnection(this, pmt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr)) return hr;
    // The receiving pin has accepted by now, so it must be told to let go. When ReceiveConnection
    // itself fails, a CBasePin has already undone its own side.
    pReceivePin->Disconnect();
  }
  BreakConnect();
  m_Connected->Release();
  m_Connected = nullptr;
  return hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType type;
  hr = type.Set(*pmt);
  if (FAILED(hr)) return hr;
  hr = CheckMediaType(&type);
  if (hr != S_OK) {
    BreakConnect();
    // With E_FAIL and E_INVALIDARG reported as a type refusal, a CBasePin connector keeps the
    // answer as its result; its search passes over those two codes as uninformative.
    return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  BreakConnect();
  m_Connected->Release();
  m_Connected = nullptr;
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
  if (m_Connected == nullptr) return S_FALSE;
  // BreakConnect runs while m_Connected is still set, so an override can use the peer. If it
  // fails, the pin stays connected and its error is returned.
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  if (pPin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pPin = m_Connected;
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected == nullptr) {
    memset(pmt, 0, sizeof(*pmt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  if (m_pFilter != nullptr) m_pFilter->AddRef();
  size_t i = 0;
  if (m_pName != nullptr) {
    // Copies at most MAX_PIN_NAME - 1 characters to leave room for the terminator: with
    // MAX_PIN_NAME 128, a 200-character name is cut to 127. The filter reference added above is
    // the caller's to release.
    for (; i + 1 < MAX_PIN_NAME && m_pName[i] != 0; ++i) pInfo->achName[i] = m_pName[i];
  }
  pInfo->achName[i] = 0;
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (pPinDir == nullptr) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
  if (Id == nullptr) return E_POINTER;
  const size_t length = (m_pName != nullptr ? wcslen(m_pName) : 0) + 1;
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(length * sizeof(WCHAR)));
  if (*Id == nullptr) return E_OUTOFMEMORY;
  if (m_pName != nullptr) {
    memcpy(*Id, m_pName, length * sizeof(WCHAR));
  } else {
    (*Id)[0] = 0;
  }
  return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CMediaType type;
  if (FAILED(type.Set(*pmt))) return E_OUTOFMEMORY;
  const HRESULT hr = CheckMediaType(&type);
  return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* pSender, Quality q) {
  IQualityControl* sink = m_pQSink;
  if (sink != nullptr) return sink->Notify(pSender, q);
  return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock lock(m_pLock);
  m_pQSink = piqc;
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pPin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

// Any result other than S_OK ends the enumeration, so a pin that does not override this proposes
// no types. Its connections then depend on the other pin's types or on a complete type given to
// Connect.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// CBaseInputPin -----------------------------------------------------------------------------

CBaseInputPin::CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                             HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator != nullptr) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IMemInputPin)) {
    return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  }
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (ppAllocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_pAllocator == nullptr) {
    HRESULT hr = S_OK;
    CUnknown* allocator = CMemAllocator::CreateInstance(nullptr, &hr);
    if (allocator == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // A new CUnknown object has a count of zero, so this query gives it its first reference, the
    // one m_pAllocator holds. If the query fails there is no reference to release, and the object
    // is deleted directly.
    hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator,
                                                reinterpret_cast<void**>(&m_pAllocator));
    if (FAILED(hr)) {
      delete allocator;
      return hr;
    }
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (pAllocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Added before the old one is released: DecideAllocator notifies the very allocator that
  // GetAllocator returned, and releasing first could destroy it if the pin held the last
  // reference.
  pAllocator->AddRef();
  if (m_pAllocator != nullptr) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = bReadOnly;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  if (pSample == nullptr) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  IMediaSample2* sample2 = nullptr;
  if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
    hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
    sample2->Release();
    if (FAILED(hr)) return hr;
  } else {
    // A sample without IMediaSample2: gather what IMediaSample tells.
    m_SampleProps = {};
    m_SampleProps.cbData = sizeof(m_SampleProps);
    hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    // GetTime has three outcomes: S_OK sets both time flags, VFW_S_NO_STOP_TIME sets only
    // AM_SAMPLE_TIMEVALID, and a failure sets neither. Code that reads the times must check the
    // flags first.
    if (SUCCEEDED(hr)) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
      if (hr == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    }
    if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    if (pSample->IsDiscontinuity() == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    }
    AM_MEDIA_TYPE* type = nullptr;
    if (pSample->GetMediaType(&type) == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
      DeleteMediaType(type);
    }
    pSample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.lActual = pSample->GetActualDataLength();
    m_SampleProps.cbBuffer = pSample->GetSize();
  }
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    // The upstream filter changed the type on the fly: it must be one this pin accepts.
    CMediaType newType;
    hr = SampleMediaType(pSample, &newType);
    if (hr == S_OK) {
      hr = CheckMediaType(&newType);
    } else if (hr == S_FALSE) {
      hr = S_OK;  // the flag without a type: nothing to check
    }
    // Covers S_FALSE from CheckMediaType as well as errors. The error flag is set first, so
    // further samples get VFW_E_RUNTIME_ERROR from CheckStreaming until EndFlush or Inactive
    // clears it; then the stream is ended and the graph is told to abort.
    if (hr != S_OK) {
      m_bRunTimeError = TRUE;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

HRESULT CBaseInputPin::SampleMediaType(IMediaSample* sample, CMediaType* type) {
  AM_MEDIA_TYPE* attached = nullptr;
  if (sample->GetMediaType(&attached) != S_OK || attached == nullptr) return S_FALSE;
  const HRESULT hr = type->Set(*attached);
  DeleteMediaType(attached);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                            LONG* nSamplesProcessed) {
  if (pSamples == nullptr || nSamplesProcessed == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    // The count of accepted samples doubles as the index of the next one. With three samples and
    // the second refused, the count is 1 and the refusal is returned; S_FALSE stops the loop too.
    // With nSamples 0 the result is S_OK.
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  return m_pAllocator->Decommit();
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator != nullptr) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// The order of the tests decides the answer: flushing comes before the run-time error, so a sample
// that arrives during a flush after an error gets S_FALSE and not an error code.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// CBaseOutputPin ----------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator != nullptr) m_pAllocator->Release();
  if (m_pInputPin != nullptr) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (pPin == nullptr || ppAlloc == nullptr) return E_POINTER;
  if (*ppAlloc != nullptr) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  ALLOCATOR_PROPERTIES props = {};
  // The result is ignored because a pin may have no requirements: CBaseInputPin answers E_NOTIMPL,
  // which leaves props zeroed. An alignment of 0 is not usable, so it becomes 1, which constrains
  // nothing.
  pPin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;

  // The downstream pin's allocator first, then one of our own.
  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &props);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  // Any failure above, in getting, sizing or notifying, leads here. The peer's allocator is
  // dropped along with its error code, and the result then depends on the second try alone.
  if (*ppAlloc != nullptr) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &props);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc != nullptr) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  HRESULT hr = S_OK;
  CUnknown* allocator = CMemAllocator::CreateInstance(nullptr, &hr);
  if (allocator == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
  if (FAILED(hr)) delete allocator;
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (ppSample == nullptr) return E_POINTER;
  *ppSample = nullptr;
  // Holding the pin lock across GetBuffer could stall a stop: Inactive, called under the filter
  // lock, must be able to reach Decommit, which ends a wait for a free buffer.
  IMemAllocator* allocator = m_pAllocator;
  if (allocator == nullptr) return E_NOINTERFACE;
  return allocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  // Read once, so the test and the call use the same pointer. No reference is added, so the
  // connection has to last until Receive returns.
  IMemInputPin* input = m_pInputPin;
  if (input == nullptr) return VFW_E_NOT_CONNECTED;
  return input->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  IPin* peer = m_Connected;
  if (peer == nullptr) return VFW_E_NOT_CONNECTED;
  return peer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin* peer = m_Connected;
  if (peer == nullptr) return VFW_E_NOT_CONNECTED;
  return peer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin* peer = m_Connected;
  if (peer == nullptr) return VFW_E_NOT_CONNECTED;
  return peer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                          double dRate) {
  IPin* peer = m_Connected;
  if (peer == nullptr) return VFW_E_NOT_CONNECTED;
  return peer->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  IMemInputPin* input = nullptr;
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  if (FAILED(hr)) return E_NOINTERFACE;
  // A check can run again without a BreakConnect in between, so an interface kept from earlier is
  // released first. The new one keeps the reference that QueryInterface added.
  if (m_pInputPin != nullptr) m_pInputPin->Release();
  m_pInputPin = input;
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  // AttemptConnection also calls this after a failed CheckConnect, when either pointer may still
  // be null. Both are cleared, so a second call does nothing.
  if (m_pAllocator != nullptr) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin != nullptr) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::Active() {
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// These three calls travel downstream and are meant for input pins, so one arriving here has
// reached the wrong pin. DeliverEndOfStream, DeliverBeginFlush and DeliverEndFlush send them on to
// the peer.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }
