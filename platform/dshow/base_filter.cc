/*
 * Gives a filter its stopped, paused and running states, its place in a graph and its pin lookup,
 * along with the enumerators for pins and media types. State changes walk the pins that
 * GetPinCount and GetPin report and call Active, Run or Inactive on the connected ones, under the
 * filter's lock. The graph and its event sink are held without a reference, so JoinFilterGraph
 * must be called with null before the graph goes away. The enumerators do hold a reference on
 * their filter or pin, and check AreWeOutOfSync before they advance or clone.
 */
#include "platform/dshow/base_filter.h"

#include <string.h>
#include <wchar.h>

#include <new>

#include "platform/dshow/server.h"

namespace {

// Returns null for a failed allocation as well as for a null name, so a filter may end up without
// a name. The copy is freed with delete[].
WCHAR* DuplicateName(LPCWSTR name) {
  if (name == nullptr) return nullptr;
  const size_t length = wcslen(name) + 1;
  auto* copy = new (std::nothrow) WCHAR[length];
  if (copy != nullptr) memcpy(copy, name, length * sizeof(WCHAR));
  return copy;
}

void CopyName(WCHAR* target, size_t capacity, LPCWSTR name) {
  size_t i = 0;
  if (name != nullptr) {
    // Stops one short of the capacity to keep room for the terminator: with a capacity of 4,
    // "Video" becomes "Vid". A null name gives an empty string; the capacity must be at least 1.
    for (; i + 1 < capacity && name[i] != 0; ++i) target[i] = name[i];
  }
  target[i] = 0;
}

}  // namespace

// CBaseFilter -------------------------------------------------------------------------------

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT*)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  // The clock is the one outside object released here; the graph and the sink were never counted.
  if (m_pClock != nullptr) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IBaseFilter)) {
    // The filter has several interface bases, each with its own address inside the object, so the
    // cast picks the one that belongs to the identifier.
    return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaFilter)) {
    return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IPersist)) {
    return GetInterface(static_cast<IPersist*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IAMovieSetup)) {
    return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  if (pClsID == nullptr) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hrPin = pin->Inactive();
      // Stopping does not give up at a failing pin: the others still get their Inactive call, the
      // first error is the one returned, and the filter counts as stopped either way.
      if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
    }
  }
  m_State = State_Stopped;
  return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Pins are activated only on the way up from stopped. From running, just the state changes and
  // the pins are not called.
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Active();
      // The state is still stopped at this point; it becomes paused only once every connected pin
      // has accepted.
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  // Stored before any pin runs, because StreamTime subtracts it and a pin may ask for the time as
  // soon as it starts.
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // A stopped filter passes through paused, so each connected pin sees Active before Run. Pause
    // takes m_pLock again on this thread, which therefore has to be a recursive lock.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // A second Run while running takes over the new start time but does not call the pins again.
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Run(tStart);
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  // The timeout is ignored and the current state is given at once; a filter that completes its
  // transitions later has to override this.
  if (State == nullptr) return E_POINTER;
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // The new clock is counted before the old one is released, so setting the same clock again
  // cannot destroy it in between.
  if (pClock != nullptr) pClock->AddRef();
  if (m_pClock != nullptr) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (pClock == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  // The caller releases the clock it receives. Having no clock is a success with a null pointer.
  if (m_pClock != nullptr) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
  IReferenceClock* clock = m_pClock;
  if (clock == nullptr) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  const HRESULT hr = clock->GetTime(&now);
  if (FAILED(hr)) return hr;
  // With the clock at 5,000,000 and a start of 3,000,000 the stream time is 2,000,000, or 0.2
  // seconds in units of 100 ns. Before the start time it is negative.
  rtStream = now - m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (Id == nullptr || ppPin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pin = GetPin(i);
    // The pin's name serves as its identifier. The comparison is exact, case included, and the
    // first match wins, so pins that share a name hide one another.
    if (pin != nullptr && pin->Name() != nullptr && wcscmp(pin->Name(), Id) == 0) {
      *ppPin = pin;
      pin->AddRef();
      return S_OK;
    }
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  CopyName(pInfo->achName, MAX_FILTER_NAME, m_pName);
  pInfo->pGraph = m_pGraph;
  // The caller owns this reference and must release pGraph when it is not null.
  if (m_pGraph != nullptr) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  m_pGraph = pGraph;
  // Cleared first, so a graph without an event sink does not leave the filter notifying the
  // previous one.
  m_pSink = nullptr;
  if (pGraph != nullptr) {
    // The graph owns this filter: keeping a reference on its event sink would be a cycle.
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)))) {
      m_pSink = sink;
      sink->Release();
    }
  }
  delete[] m_pName;
  // Leaving the graph drops the name whatever pName holds. The old name is already freed here, so
  // pName must not point at it.
  m_pName = pGraph != nullptr ? DuplicateName(pName) : nullptr;
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (pVendorInfo != nullptr) *pVendorInfo = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  // Having no setup data is not an error: S_FALSE still passes a SUCCEEDED test. Unregister does
  // the same.
  if (setup == nullptr) return S_FALSE;
  return AMovieSetupRegisterFilterWithMapper(setup, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (setup == nullptr) return S_FALSE;
  return AMovieSetupRegisterFilterWithMapper(setup, FALSE);
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink* sink = m_pSink;
  if (sink == nullptr) return E_NOTIMPL;
  if (EventCode == EC_COMPLETE) {
    // The receiver learns from this parameter which filter has finished, so the caller's value is
    // replaced. The cast matters: the IBaseFilter pointer can differ from the address of the
    // object.
    EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  }
  return sink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
  IFilterGraph* graph = m_pGraph;
  if (graph == nullptr) return E_NOINTERFACE;
  IFilterGraph2* graph2 = nullptr;
  // Only IFilterGraph2 can take the wanted media type along. With an older graph pmt is dropped
  // and the pins settle the type themselves.
  if (SUCCEEDED(graph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&graph2)))) {
    const HRESULT hr = graph2->ReconnectEx(pPin, pmt);
    graph2->Release();
    return hr;
  }
  return graph->Reconnect(pPin);
}

// CEnumPins ---------------------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : CBaseObject(NAME("Pin Enumerator")), m_pFilter(pFilter) {
  // Keeps the filter alive for as long as the enumerator exists, since its methods call back into
  // it.
  m_pFilter->AddRef();
  if (pEnumPins != nullptr) {
    // A clone takes over the source's position, count and version rather than asking the filter,
    // so it goes on from the same place in the same set of pins.
    m_Position = pEnumPins->m_Position;
    m_PinCount = pEnumPins->m_PinCount;
    m_Version = pEnumPins->m_Version;
  } else {
    m_PinCount = pFilter->GetPinCount();
    m_Version = pFilter->GetPinVersion();
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IEnumPins) || IsEqualGUID(riid, IID_IUnknown)) {
    return GetInterface(static_cast<IEnumPins*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  const LONG left = --m_cRef;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  if (ppPins == nullptr) return E_POINTER;
  // With several pins requested and no pcFetched, the caller could not tell how many slots were
  // filled. For one pin the return code is enough.
  if (pcFetched == nullptr && cPins > 1) return E_INVALIDARG;
  if (pcFetched != nullptr) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  while (fetched < cPins && m_Position < m_PinCount) {
    // The position moves on even for a null pin, which is passed over without being counted.
    CBasePin* pin = m_pFilter->GetPin(m_Position++);
    if (pin == nullptr) continue;
    pin->AddRef();
    ppPins[fetched++] = pin;
  }
  if (pcFetched != nullptr) *pcFetched = fetched;
  // Asking for 5 of 3 pins gives 3 and S_FALSE; those 3 are valid and each must be released.
  return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  // All or nothing: at position 1 of 3 pins, skipping 2 reaches the end with S_OK, while skipping
  // 3 returns S_FALSE and stays at 1.
  if (cPins > left) return S_FALSE;
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  // Taking the version and the count afresh is how an enumerator that went out of sync becomes
  // usable again.
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  if (AreWeOutOfSync()) {
    *ppEnum = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

// CEnumMediaTypes ---------------------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : CBaseObject(NAME("Media Type Enumerator")), m_pPin(pPin) {
  m_pPin->AddRef();
  if (pEnumMediaTypes != nullptr) {
    m_Position = pEnumMediaTypes->m_Position;
    m_Version = pEnumMediaTypes->m_Version;
  } else {
    // Only the version is noted. No count is kept, because the pin is asked for its types one
    // position at a time.
    m_Version = pPin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IEnumMediaTypes) || IsEqualGUID(riid, IID_IUnknown)) {
    return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  const LONG left = --m_cRef;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                   ULONG* pcFetched) {
  if (ppMediaTypes == nullptr) return E_POINTER;
  if (pcFetched == nullptr && cMediaTypes > 1) return E_INVALIDARG;
  if (pcFetched != nullptr) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType type;
    // Anything but S_OK ends the list, including success codes such as S_FALSE.
    if (m_pPin->GetMediaType(m_Position, &type) != S_OK) break;
    // The local type dies with this pass of the loop, so the caller gets a heap copy and frees it
    // with DeleteMediaType.
    AM_MEDIA_TYPE* copy = CreateMediaType(&type);
    // The position has not moved yet, so a type that could not be copied is offered again by the
    // next call. The caller sees S_FALSE, just as at the end of the list.
    if (copy == nullptr) break;
    ++m_Position;
    ppMediaTypes[fetched++] = copy;
  }
  if (pcFetched != nullptr) *pcFetched = fetched;
  return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  for (; cMediaTypes > 0; --cMediaTypes) {
    CMediaType type;
    // Unlike the pin enumerator, this one advances as it goes: with 2 types, skipping 3 from the
    // start returns S_FALSE and leaves the position at 2.
    if (m_pPin->GetMediaType(m_Position, &type) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  // A stale enumerator is not cloned, since the copy would carry the same outdated version; Reset
  // has to come first.
  if (AreWeOutOfSync()) {
    *ppEnum = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}
