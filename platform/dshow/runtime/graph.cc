// The filter graph's topology (filters, pins, connections) and state (Stop, Pause, Run, clock).
#include "platform/dshow/runtime/graph.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <set>
#include <string>

namespace krvn::dshow {

namespace {

// Start times are set this far ahead of the clock so that every filter has run before its
// first sample is due.
constexpr REFERENCE_TIME kStartLatency = 100000;  // 10 ms

}  // namespace

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION wanted) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> pinEnum;
  if (FAILED(filter->EnumPins(pinEnum.Put())) || !pinEnum) return pins;
  ComPtr<IPin> pin;
  while (pinEnum->Next(1, pin.Put(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) pins.push_back(std::move(pin));
  }
  return pins;
}

bool IsConnected(IPin* pin) {
  ComPtr<IPin> peer;
  return pin->ConnectedTo(peer.Put()) == S_OK && peer;
}

// QueryPinInfo hands over a reference in pFilter; Adopt takes it without adding another. The
// result is empty when the query fails or the pin has no filter.
ComPtr<IBaseFilter> OwnerOf(IPin* pin) {
  PIN_INFO info = {};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

CFilterGraph::CFilterGraph(LPUNKNOWN pUnk) : CUnknown(NAME("Filter graph"), pUnk) {}

// Closing is flagged under m_lock but the join is done outside it, since the cue thread must take
// the lock again to leave its wait. Stop follows the join, so no late run can restart the filters.
CFilterGraph::~CFilterGraph() {
  {
    krvn::LockGuard lock(m_lock);
    m_closing = true;
  }
  m_cueChanged.notify_all();
  if (m_cueThread.joinable()) m_cueThread.join();
  Stop();
  // Disconnecting breaks the reference cycles between connected pins.
  while (!m_filters.empty()) RemoveFilter(m_filters.back().filter);
  if (m_pClock != nullptr) m_pClock->Release();
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IFilterGraph) || IsEqualGUID(riid, IID_IGraphBuilder) ||
      IsEqualGUID(riid, IID_IFilterGraph2)) {
    return GetInterface(static_cast<IFilterGraph2*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaControl)) {
    return GetInterface(static_cast<IMediaControl*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaEvent) || IsEqualGUID(riid, IID_IMediaEventEx)) {
    return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaFilter) || IsEqualGUID(riid, IID_IPersist)) {
    return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaEventSink)) {
    return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  }
  if (IsEqualGUID(riid, IID_IMediaSeeking)) {
    return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Joins the filter to the graph under a unique name. A null or empty name becomes "Filter", and a
// name in use gets the first free number: a second "Filter" becomes "Filter 0001" and the call
// answers VFW_S_DUPLICATE_NAME, still a success.
STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (pFilter == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  if (Find(pFilter) != nullptr) return E_INVALIDARG;
  std::wstring name = pName != nullptr ? pName : L"";
  if (name.empty()) name = L"Filter";
  HRESULT result = S_OK;
  if (FindByName(name) != nullptr) {
    result = VFW_S_DUPLICATE_NAME;
    for (int n = 1;; ++n) {
      WCHAR suffix[16];
      swprintf(suffix, 16, L" %04d", n);
      if (FindByName(name + suffix) == nullptr) {
        name += suffix;
        break;
      }
    }
  }
  const HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), name.c_str());
  if (FAILED(hr)) return hr;
  pFilter->AddRef();
  m_filters.push_back({pFilter, name});
  // A filter added after the clock was chosen gets it here; SetSyncSource reaches only those
  // present at the time.
  if (m_pClock != nullptr) pFilter->SetSyncSource(m_pClock);
  return result;
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (pFilter == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  auto it = std::find_if(m_filters.begin(), m_filters.end(),
                         [&](const Entry& e) { return e.filter == pFilter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  if (m_state != State_Stopped) pFilter->Stop();
  for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT}) {
    for (const auto& pin : PinsOf(pFilter, dir)) {
      ComPtr<IPin> peer;
      // Disconnect acts on one end only, so both the peer and this pin are told.
      if (pin->ConnectedTo(peer.Put()) == S_OK && peer) peer->Disconnect();
      pin->Disconnect();
    }
  }
  pFilter->SetSyncSource(nullptr);
  pFilter->JoinFilterGraph(nullptr, nullptr);
  m_filters.erase(it);
  pFilter->Release();
  return S_OK;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (pName == nullptr || ppFilter == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  *ppFilter = FindByName(pName);
  if (*ppFilter == nullptr) return VFW_E_NOT_FOUND;
  (*ppFilter)->AddRef();
  return S_OK;
}

STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  PIN_DIRECTION outDir, inDir;
  if (FAILED(ppinOut->QueryDirection(&outDir)) || FAILED(ppinIn->QueryDirection(&inDir))) {
    return E_FAIL;
  }
  if (outDir != PINDIR_OUTPUT || inDir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  if (!InGraph(ppinOut) || !InGraph(ppinIn)) return VFW_E_NOT_IN_GRAPH;
  return ppinOut->Connect(ppinIn, pmt);
}

STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
  if (ppin == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  return ppin->Disconnect();
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  krvn::LockGuard lock(m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  IReferenceClock* clock = nullptr;
  // A filter's own clock, renderers first, else the system clock.
  for (IBaseFilter* filter : DownstreamFirst()) {
    if (SUCCEEDED(filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)))) {
      break;
    }
  }
  if (clock == nullptr) {
    HRESULT hr = S_OK;
    CUnknown* system = CreateSystemClock(nullptr, &hr);
    if (system == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    system->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
  }
  const HRESULT hr = SetSyncSource(clock);
  // SetSyncSource has taken its own reference by now, so the one from QueryInterface is dropped.
  clock->Release();
  return hr;
}

// Breaks the pin's connection and makes it again, with the given type when there is one.
// Synchronous: the connection is made again before the call returns.
STDMETHODIMP CFilterGraph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) {
  if (ppin == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  IPin* peer = nullptr;
  if (ppin->ConnectedTo(&peer) != S_OK || peer == nullptr) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION dir;
  ppin->QueryDirection(&dir);
  IPin* out = dir == PINDIR_OUTPUT ? ppin : peer;
  IPin* in = dir == PINDIR_OUTPUT ? peer : ppin;
  // Both ends must be free before Connect. If it fails, the pins stay unconnected: the old
  // connection is not restored.
  HRESULT hr = out->Disconnect();
  if (SUCCEEDED(hr)) hr = in->Disconnect();
  if (SUCCEEDED(hr)) hr = out->Connect(in, pmt);
  peer->Release();
  return hr;
}

// From Stopped the graph pauses first, and runs at once only if every filter finished pausing;
// from Paused it runs without checking. A repeated call while a run is pending changes nothing and
// answers S_FALSE again.
STDMETHODIMP CFilterGraph::Run() {
  krvn::LockGuard lock(m_lock);
  if (m_state == State_Running) return S_OK;
  if (m_runWhenCued) return S_FALSE;
  if (m_state == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
    // As the platform's graph does: a renderer still waiting for its first sample is let be,
    // and the graph runs once it has it. Until then the graph answers S_FALSE.
    if (hr == S_FALSE) {
      // Set after Pause, which clears it. The cue thread cannot act on it until this call lets go
      // of m_lock.
      m_runWhenCued = true;
      if (!m_cueThread.joinable()) m_cueThread = std::thread(&CFilterGraph::RunWhenCued, this);
      m_cueChanged.notify_all();
      return S_FALSE;
    }
  }
  // With the clock at 50000000 and a pause at stream time 20000000, the start becomes 30100000:
  // stream time is then 19900000 and reaches the paused value 10 ms later. Without a clock, now
  // stays 0.
  REFERENCE_TIME now = 0;
  if (m_pClock != nullptr) m_pClock->GetTime(&now);
  // Resuming keeps stream time where the pause left it.
  return RunAt(now + kStartLatency - m_pausedStreamTime);
}

// Uses the caller's start time and does not wait for cueing: S_FALSE from Pause counts as success,
// so the filters run even if a renderer still lacks its first sample.
STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME tStart) {
  krvn::LockGuard lock(m_lock);
  if (m_state == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  return RunAt(tStart);
}

STDMETHODIMP CFilterGraph::Pause() {
  krvn::LockGuard lock(m_lock);
  // Cancels a run still waiting for cueing, as Stop does; the cue thread tests the flag again
  // under the lock.
  m_runWhenCued = false;
  if (m_state == State_Paused) return S_OK;
  if (m_state == State_Stopped) {
    // A null m_pClock may be the application's own choice, so this flag, not the pointer, decides
    // whether a default is looked for.
    if (!m_clockChosen) {
      SetDefaultSyncSource();
      m_clockChosen = true;
    }
    m_pausedStreamTime = 0;
    // Done before any filter pauses, since filters may post events from their own threads from
    // then on.
    ResetCompletion();
  } else if (m_pClock != nullptr) {
    REFERENCE_TIME now = 0;
    m_pClock->GetTime(&now);
    // Stream time is the clock less the start: now 45100000 with a start of 30100000 gives
    // 15000000, or 1.5 s. The next Run subtracts it.
    m_pausedStreamTime = now - m_tStart;
  }
  const HRESULT result = PauseFilters();
  if (FAILED(result)) {
    StopFilters();
    m_state = State_Stopped;
    return result;
  }
  m_state = State_Paused;
  return result;
}

STDMETHODIMP CFilterGraph::Stop() {
  krvn::LockGuard lock(m_lock);
  m_runWhenCued = false;
  const HRESULT hr = StopFilters();
  m_state = State_Stopped;
  m_pausedStreamTime = 0;
  return hr;
}

STDMETHODIMP CFilterGraph::GetState(LONG msTimeout, OAFilterState* pfs) {
  if (pfs == nullptr) return E_POINTER;
  FILTER_STATE state;
  // A negative timeout wraps to a large DWORD; -1 becomes INFINITE.
  const HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &state);
  *pfs = state;
  return hr;
}

// Reports Running while a run waits for cueing, although m_state is still Paused. The timeout
// applies to each filter in turn, so three filters at 100 ms may take 300 ms, with m_lock held
// throughout.
STDMETHODIMP CFilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
  if (State == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  *State = m_runWhenCued ? State_Running : m_state;
  HRESULT result = S_OK;
  for (const Entry& entry : m_filters) {
    FILTER_STATE filterState;
    const HRESULT hr = entry.filter->GetState(dwMilliSecsTimeout, &filterState);
    if (hr == VFW_S_STATE_INTERMEDIATE) result = hr;
  }
  return result;
}

STDMETHODIMP CFilterGraph::StopWhenReady() {
  const HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  return Stop();
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID* pClassID) {
  if (pClassID == nullptr) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
  krvn::LockGuard lock(m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  for (const Entry& entry : m_filters) entry.filter->SetSyncSource(pClock);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot destroy it. Null is allowed and leaves the graph without a clock.
  if (pClock != nullptr) pClock->AddRef();
  if (m_pClock != nullptr) m_pClock->Release();
  m_pClock = pClock;
  m_clockChosen = true;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
  if (pClock == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  *pClock = m_pClock;
  if (m_pClock != nullptr) m_pClock->AddRef();
  return S_OK;
}

// The pointer returned is borrowed: it carries no new reference and holds good while the filter
// stays in m_filters.
IBaseFilter* CFilterGraph::Find(IBaseFilter* filter) {
  for (const Entry& entry : m_filters) {
    if (entry.filter == filter) return filter;
  }
  return nullptr;
}

IBaseFilter* CFilterGraph::FindByName(const std::wstring& name) {
  for (const Entry& entry : m_filters) {
    if (entry.name == name) return entry.filter;
  }
  return nullptr;
}

bool CFilterGraph::InGraph(IPin* pin) {
  const ComPtr<IBaseFilter> owner = OwnerOf(pin);
  return owner && Find(owner.Get()) != nullptr;
}

// Filters ordered so that each comes before every filter upstream of it.
std::vector<IBaseFilter*> CFilterGraph::DownstreamFirst() {
  // A depth-first walk appends a filter after everything downstream of it: source, decoder and
  // renderer in a row come out as renderer, decoder, source, whichever was added first. The
  // pointers are borrowed from m_filters.
  std::vector<IBaseFilter*> order;
  std::set<IBaseFilter*> visited;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* filter) KRVN_REQUIRES(m_lock) {
    // Marking before descending lists a filter once even when several paths lead to it, and ends
    // the walk in a loop.
    if (!visited.insert(filter).second) return;
    for (const auto& pin : PinsOf(filter, PINDIR_OUTPUT)) {
      ComPtr<IPin> peer;
      if (pin->ConnectedTo(peer.Put()) != S_OK || !peer) continue;
      const ComPtr<IBaseFilter> downstream = OwnerOf(peer.Get());
      if (downstream && Find(downstream.Get()) != nullptr) visit(downstream.Get());
    }
    order.push_back(filter);
  };
  for (const Entry& entry : m_filters) visit(entry.filter);
  return order;
}

// Renderers: filters that take a stream in and send none on.
bool CFilterGraph::IsRenderer(IBaseFilter* filter) {
  // Only connections count: an unconnected output does not stop a filter from being a renderer,
  // and a filter with no connected input is never one.
  bool connectedInput = false;
  for (const auto& pin : PinsOf(filter, PINDIR_INPUT))
    connectedInput = connectedInput || IsConnected(pin.Get());
  bool connectedOutput = false;
  for (const auto& pin : PinsOf(filter, PINDIR_OUTPUT))
    connectedOutput = connectedOutput || IsConnected(pin.Get());
  return connectedInput && !connectedOutput;
}

void CFilterGraph::ResetCompletion() {
  std::set<IBaseFilter*> renderers;
  for (const Entry& entry : m_filters) {
    if (IsRenderer(entry.filter)) renderers.insert(entry.filter);
  }
  m_events.ResetCompletion(std::move(renderers));
}

HRESULT CFilterGraph::PauseFilters() {
  HRESULT result = S_OK;
  for (IBaseFilter* filter : DownstreamFirst()) {
    const HRESULT hr = filter->Pause();
    // The filters already paused are left for Pause to stop.
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) result = S_FALSE;
  }
  return result;
}

// Body of the cue thread. Waiting releases m_lock, so the loop tests m_closing and m_runWhenCued
// afresh afterwards. The lock is recursive and a wait gives up one level, so it must be held just
// once here.
void CFilterGraph::RunWhenCued() {
  krvn::LockGuard lock(m_lock);
  while (!m_closing) {
    if (!m_runWhenCued) {
      m_cueChanged.wait(m_lock);
      continue;
    }
    // Polls with a zero timeout, so no filter is waited for while the lock is held; once one is
    // found still pausing, the rest are not asked.
    bool cueing = false;
    for (const Entry& entry : m_filters) {
      FILTER_STATE state;
      cueing = cueing || entry.filter->GetState(0, &state) == VFW_S_STATE_INTERMEDIATE;
    }
    if (cueing) {
      // The platform looks again every 10 ms.
      m_cueChanged.wait_for(m_lock, std::chrono::milliseconds(10));
      continue;
    }
    // Cleared first, so the next pass waits for a new request. If RunAt fails it has already
    // stopped the graph, and its result is dropped.
    m_runWhenCued = false;
    REFERENCE_TIME now = 0;
    if (m_pClock != nullptr) m_pClock->GetTime(&now);
    RunAt(now + kStartLatency - m_pausedStreamTime);
  }
}

HRESULT CFilterGraph::RunAt(REFERENCE_TIME tStart) {
  m_tStart = tStart;
  // Read before any filter runs, as their events may change the answer.
  const bool noRenderers = m_events.AwaitsNothing();
  for (IBaseFilter* filter : DownstreamFirst()) {
    const HRESULT hr = filter->Run(tStart);
    if (FAILED(hr)) {
      StopFilters();
      m_state = State_Stopped;
      return hr;
    }
  }
  m_state = State_Running;
  // With nothing to render there is nothing to wait for.
  if (noRenderers) m_events.Complete();
  return S_OK;
}

// Unlike PauseFilters it goes on past a failure, so every filter is told to stop, and returns the
// first error.
HRESULT CFilterGraph::StopFilters() {
  HRESULT result = S_OK;
  for (IBaseFilter* filter : DownstreamFirst()) {
    const HRESULT hr = filter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

namespace {

// Walks a snapshot of the graph's filters, so later additions and removals do not show. It takes
// over one reference on each from its creator, which keeps removed filters alive until the
// destructor releases them.
class CFilterEnum : public CUnknown, public IEnumFilters {
 public:
  explicit CFilterEnum(std::vector<IBaseFilter*> filters)
      : CUnknown(NAME("Filter enumerator"), nullptr), m_filters(std::move(filters)) {}
  ~CFilterEnum() override {
    for (IBaseFilter* filter : m_filters) filter->Release();
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IEnumFilters)) {
      return GetInterface(static_cast<IEnumFilters*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // With two filters left, a request for three returns two and S_FALSE. The count pointer may be
  // null only when at most one filter is requested.
  STDMETHODIMP Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override {
    if (ppFilter == nullptr) return E_POINTER;
    if (pcFetched == nullptr && cFilters > 1) return E_INVALIDARG;
    ULONG n = 0;
    while (n < cFilters && m_position < m_filters.size()) {
      ppFilter[n] = m_filters[m_position++];
      ppFilter[n++]->AddRef();
    }
    if (pcFetched != nullptr) *pcFetched = n;
    return n == cFilters ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG cFilters) override {
    // m_position never exceeds the size, so the subtraction cannot wrap. At position 3 of 5,
    // skipping 4 exceeds the 2 left and moves to the end.
    if (cFilters > m_filters.size() - m_position) {
      m_position = m_filters.size();
      return S_FALSE;
    }
    m_position += cFilters;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumFilters** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    // References for the clone are added first, since its destructor will release them; a failed
    // allocation gives them back.
    for (IBaseFilter* filter : m_filters) filter->AddRef();
    auto* clone = new (std::nothrow) CFilterEnum(m_filters);
    if (clone == nullptr) {
      for (IBaseFilter* filter : m_filters) filter->Release();
      return E_OUTOFMEMORY;
    }
    clone->m_position = m_position;
    return clone->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(ppEnum));
  }

 private:
  std::vector<IBaseFilter*> m_filters;  // referenced
  size_t m_position = 0;
};

}  // namespace

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  std::vector<IBaseFilter*> filters;
  for (const Entry& entry : m_filters) {
    // Referenced under the lock, so RemoveFilter cannot drop the last reference before the
    // enumerator holds its own.
    entry.filter->AddRef();
    filters.push_back(entry.filter);
  }
  auto* enumerator = new (std::nothrow) CFilterEnum(filters);
  if (enumerator == nullptr) {
    for (IBaseFilter* filter : filters) filter->Release();
    return E_OUTOFMEMORY;
  }
  return enumerator->NonDelegatingQueryInterface(IID_IEnumFilters,
                                                 reinterpret_cast<void**>(ppEnum));
}

CUnknown* WINAPI CreateFilterGraph(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* graph = new (std::nothrow) CFilterGraph(pUnk);
  // phr is written only on failure, so the caller sets it to S_OK beforehand.
  if (graph == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return graph;
}

}  // namespace krvn::dshow
