// The filter graph manager.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/dshow/runtime/internal.h"

namespace krvn::dshow {

namespace {

// Start times are set this far ahead of the clock so that every filter has run before its
// first sample is due.
constexpr REFERENCE_TIME kStartLatency = 100000;  // 10 ms
// Depth of intermediate filters tried by intelligent connect.
constexpr int kMaxConnectDepth = 4;

template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

std::vector<IPin*> PinsOf(IBaseFilter* filter, PIN_DIRECTION wanted) {
  std::vector<IPin*> pins;
  IEnumPins* pinEnum = nullptr;
  if (FAILED(filter->EnumPins(&pinEnum)) || pinEnum == nullptr) return pins;
  IPin* pin = nullptr;
  while (pinEnum->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) {
      pins.push_back(pin);
    } else {
      pin->Release();
    }
  }
  pinEnum->Release();
  return pins;
}

void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* pin : pins) pin->Release();
  pins.clear();
}

bool IsConnected(IPin* pin) {
  IPin* peer = nullptr;
  if (pin->ConnectedTo(&peer) == S_OK && peer != nullptr) {
    peer->Release();
    return true;
  }
  return false;
}

IBaseFilter* OwnerOf(IPin* pin) {
  PIN_INFO info = {};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  return info.pFilter;  // referenced
}

// Events waiting for the application and the renderers' completion state.
struct EventQueue {
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<Event> events;
  std::set<LONG> cancelled;          // codes whose default handling the application turned off
  std::set<IBaseFilter*> renderers;  // filters whose EC_COMPLETE the graph waits for
  std::set<IBaseFilter*> completed;
  LONG completionCode = 0;  // EC_COMPLETE, EC_ERRORABORT or EC_USERABORT once posted
  LONG notifyFlags = 0;
  HANDLE handle = nullptr;  // manual reset: set while events wait
};

// CFilterGraph: the graph manager behind CLSID_FilterGraph.
// The application's thread builds and controls the graph; all graph calls take m_lock
// (recursive, as filters call back into the graph while connecting). Filters send events from
// any thread through IMediaEventSink::Notify, which takes only the event queue's mutex, so a
// filter may raise an event while the application's thread waits in Stop. State changes go to
// the filters downstream first, so that a renderer stops taking samples before its upstream
// filter stops sending them.
class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaFilter,
                     public IMediaEventSink,
                     public IMediaSeeking {
 public:
  explicit CFilterGraph(LPUNKNOWN pUnk) : CUnknown(NAME("Filter graph"), pUnk) {
    m_events.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~CFilterGraph() override {
    Stop();
    // Disconnecting breaks the reference cycles between connected pins.
    while (!m_filters.empty()) RemoveFilter(m_filters.back().filter);
    SafeRelease(m_pClock);
    if (m_events.handle != nullptr) CloseHandle(m_events.handle);
  }

  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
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

  // IFilterGraph ------------------------------------------------------------------------------

  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override {
    if (pFilter == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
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
    if (m_pClock != nullptr) pFilter->SetSyncSource(m_pClock);
    return result;
  }

  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override {
    if (pFilter == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = std::find_if(m_filters.begin(), m_filters.end(),
                           [&](const Entry& e) { return e.filter == pFilter; });
    if (it == m_filters.end()) return VFW_E_NOT_FOUND;
    if (m_state != State_Stopped) pFilter->Stop();
    for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT}) {
      std::vector<IPin*> pins = PinsOf(pFilter, dir);
      for (IPin* pin : pins) {
        IPin* peer = nullptr;
        if (pin->ConnectedTo(&peer) == S_OK && peer != nullptr) {
          peer->Disconnect();
          peer->Release();
        }
        pin->Disconnect();
      }
      ReleaseAll(pins);
    }
    pFilter->SetSyncSource(nullptr);
    pFilter->JoinFilterGraph(nullptr, nullptr);
    m_filters.erase(it);
    pFilter->Release();
    return S_OK;
  }

  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;

  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
    if (pName == nullptr || ppFilter == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *ppFilter = FindByName(pName);
    if (*ppFilter == nullptr) return VFW_E_NOT_FOUND;
    (*ppFilter)->AddRef();
    return S_OK;
  }

  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override {
    if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    PIN_DIRECTION outDir, inDir;
    if (FAILED(ppinOut->QueryDirection(&outDir)) || FAILED(ppinIn->QueryDirection(&inDir))) {
      return E_FAIL;
    }
    if (outDir != PINDIR_OUTPUT || inDir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    if (!InGraph(ppinOut) || !InGraph(ppinIn)) return VFW_E_NOT_IN_GRAPH;
    return ppinOut->Connect(ppinIn, pmt);
  }

  STDMETHODIMP Reconnect(IPin* ppin) override { return ReconnectEx(ppin, nullptr); }

  STDMETHODIMP Disconnect(IPin* ppin) override {
    if (ppin == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return ppin->Disconnect();
  }

  STDMETHODIMP SetDefaultSyncSource() override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    IReferenceClock* clock = nullptr;
    // A filter's own clock, renderers first, else the system clock.
    for (IBaseFilter* filter : DownstreamFirst()) {
      if (SUCCEEDED(
              filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)))) {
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
    clock->Release();
    return hr;
  }

  // IGraphBuilder -----------------------------------------------------------------------------

  STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override {
    if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return ConnectVia(ppinOut, ppinIn, 0);
  }

  STDMETHODIMP Render(IPin* ppinOut) override {
    if (ppinOut == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    PIN_DIRECTION dir;
    if (FAILED(ppinOut->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
      return VFW_E_INVALID_DIRECTION;
    }
    if (IsConnected(ppinOut)) return VFW_E_ALREADY_CONNECTED;
    return RenderVia(ppinOut, 0);
  }

  STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** ppFilter) override {
    if (ppFilter != nullptr) *ppFilter = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

  // IFilterGraph2 -----------------------------------------------------------------------------

  STDMETHODIMP AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR,
                                         IBaseFilter** ppFilter) override {
    if (ppFilter != nullptr) *ppFilter = nullptr;
    return E_NOTIMPL;
  }

  // Breaks the pin's connection and makes it again, with the given type when there is one.
  // Synchronous: the connection is made again before the call returns.
  STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override {
    if (ppin == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    IPin* peer = nullptr;
    if (ppin->ConnectedTo(&peer) != S_OK || peer == nullptr) return VFW_E_NOT_CONNECTED;
    PIN_DIRECTION dir;
    ppin->QueryDirection(&dir);
    IPin* out = dir == PINDIR_OUTPUT ? ppin : peer;
    IPin* in = dir == PINDIR_OUTPUT ? peer : ppin;
    HRESULT hr = out->Disconnect();
    if (SUCCEEDED(hr)) hr = in->Disconnect();
    if (SUCCEEDED(hr)) hr = out->Connect(in, pmt);
    peer->Release();
    return hr;
  }

  STDMETHODIMP RenderEx(IPin* pPinOut, DWORD, DWORD*) override { return Render(pPinOut); }

  // IMediaControl and IMediaFilter ------------------------------------------------------------

  STDMETHODIMP Run() override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Running) return S_OK;
    if (m_state == State_Stopped) {
      const HRESULT hr = Pause();
      if (FAILED(hr)) return hr;
    }
    REFERENCE_TIME now = 0;
    if (m_pClock != nullptr) m_pClock->GetTime(&now);
    // Resuming keeps stream time where the pause left it.
    return RunAt(now + kStartLatency - m_pausedStreamTime);
  }

  STDMETHODIMP Run(REFERENCE_TIME tStart) override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Stopped) {
      const HRESULT hr = Pause();
      if (FAILED(hr)) return hr;
    }
    return RunAt(tStart);
  }

  STDMETHODIMP Pause() override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Paused) return S_OK;
    if (m_state == State_Stopped) {
      if (!m_clockChosen) {
        SetDefaultSyncSource();
        m_clockChosen = true;
      }
      m_pausedStreamTime = 0;
      ResetCompletion();
    } else if (m_pClock != nullptr) {
      REFERENCE_TIME now = 0;
      m_pClock->GetTime(&now);
      m_pausedStreamTime = now - m_tStart;
    }
    HRESULT result = S_OK;
    for (IBaseFilter* filter : DownstreamFirst()) {
      const HRESULT hr = filter->Pause();
      if (FAILED(hr)) {
        result = hr;
        break;
      }
    }
    if (FAILED(result)) {
      StopFilters();
      m_state = State_Stopped;
      return result;
    }
    m_state = State_Paused;
    return S_OK;
  }

  STDMETHODIMP Stop() override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const HRESULT hr = StopFilters();
    m_state = State_Stopped;
    m_pausedStreamTime = 0;
    return hr;
  }

  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override {
    if (pfs == nullptr) return E_POINTER;
    FILTER_STATE state;
    const HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &state);
    *pfs = state;
    return hr;
  }

  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override {
    if (State == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *State = m_state;
    HRESULT result = S_OK;
    for (const Entry& entry : m_filters) {
      FILTER_STATE filterState;
      const HRESULT hr = entry.filter->GetState(dwMilliSecsTimeout, &filterState);
      if (hr == VFW_S_STATE_INTERMEDIATE) result = hr;
    }
    return result;
  }

  STDMETHODIMP StopWhenReady() override {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
    return Stop();
  }

  STDMETHODIMP GetClassID(CLSID* pClassID) override {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = CLSID_FilterGraph;
    return S_OK;
  }

  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    for (const Entry& entry : m_filters) entry.filter->SetSyncSource(pClock);
    if (pClock != nullptr) pClock->AddRef();
    SafeRelease(m_pClock);
    m_pClock = pClock;
    m_clockChosen = true;
    return S_OK;
  }

  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override {
    if (pClock == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *pClock = m_pClock;
    if (m_pClock != nullptr) m_pClock->AddRef();
    return S_OK;
  }

  // IMediaEvent(Ex) and IMediaEventSink -------------------------------------------------------

  STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override {
    if (hEvent == nullptr) return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(m_events.handle);
    return S_OK;
  }

  STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                        LONG msTimeout) override {
    if (lEventCode == nullptr || lParam1 == nullptr || lParam2 == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(m_events.mutex);
    if (!WaitFor(lock, msTimeout, [&] { return !m_events.events.empty(); })) {
      *lEventCode = 0;
      *lParam1 = *lParam2 = 0;
      return E_ABORT;
    }
    const EventQueue::Event event = m_events.events.front();
    m_events.events.pop_front();
    if (m_events.events.empty()) ResetEvent(m_events.handle);
    *lEventCode = event.code;
    *lParam1 = event.param1;
    *lParam2 = event.param2;
    return S_OK;
  }

  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override {
    if (pEvCode == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(m_events.mutex);
    if (!WaitFor(lock, msTimeout, [&] { return m_events.completionCode != 0; })) {
      *pEvCode = 0;
      return E_ABORT;
    }
    *pEvCode = m_events.completionCode;
    return S_OK;
  }

  STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override {
    std::lock_guard<std::mutex> lock(m_events.mutex);
    m_events.cancelled.insert(lEvCode);
    return S_OK;
  }

  STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override {
    std::lock_guard<std::mutex> lock(m_events.mutex);
    m_events.cancelled.erase(lEvCode);
    return S_OK;
  }

  STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }

  STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return S_OK; }

  STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override {
    if (lNoNotifyFlags != 0 && lNoNotifyFlags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_events.mutex);
    m_events.notifyFlags = lNoNotifyFlags;
    if (lNoNotifyFlags != 0) {
      m_events.events.clear();
      ResetEvent(m_events.handle);
    }
    return S_OK;
  }

  STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override {
    if (lplNoNotifyFlags == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_events.mutex);
    *lplNoNotifyFlags = m_events.notifyFlags;
    return S_OK;
  }

  // Any thread. EC_COMPLETE from each renderer is collected: the application hears one
  // EC_COMPLETE once every renderer has sent its own.
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override {
    std::lock_guard<std::mutex> lock(m_events.mutex);
    if (EventCode == EC_COMPLETE && m_events.cancelled.count(EC_COMPLETE) == 0) {
      auto* filter = reinterpret_cast<IBaseFilter*>(EventParam2);
      if (m_events.renderers.count(filter) == 0 || !m_events.completed.insert(filter).second) {
        return S_OK;
      }
      if (m_events.completed.size() < m_events.renderers.size()) return S_OK;
      Post(EC_COMPLETE, S_OK, 0);
      return S_OK;
    }
    Post(EventCode, EventParam1, EventParam2);
    return S_OK;
  }

  // IMediaSeeking: answered by the renderers, as they know where the stream is.

  STDMETHODIMP GetCapabilities(DWORD* p) override {
    if (p == nullptr) return E_POINTER;
    DWORD all = ~DWORD{0};
    const HRESULT hr = ForEachSeeking([&](IMediaSeeking* s) {
      DWORD caps = 0;
      const HRESULT r = s->GetCapabilities(&caps);
      if (SUCCEEDED(r)) all &= caps;
      return r;
    });
    *p = SUCCEEDED(hr) ? all : 0;
    return hr;
  }
  STDMETHODIMP CheckCapabilities(DWORD* p) override {
    if (p == nullptr) return E_POINTER;
    DWORD have = 0;
    const HRESULT hr = GetCapabilities(&have);
    if (FAILED(hr)) return hr;
    const DWORD wanted = *p;
    *p &= have;
    return *p == wanted ? S_OK : (*p != 0 ? S_FALSE : E_FAIL);
  }
  STDMETHODIMP IsFormatSupported(const GUID* p) override {
    if (p == nullptr) return E_POINTER;
    return IsEqualGUID(*p, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
  }
  STDMETHODIMP QueryPreferredFormat(GUID* p) override {
    if (p == nullptr) return E_POINTER;
    *p = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  STDMETHODIMP GetTimeFormat(GUID* p) override { return QueryPreferredFormat(p); }
  STDMETHODIMP IsUsingTimeFormat(const GUID* p) override { return IsFormatSupported(p); }
  STDMETHODIMP SetTimeFormat(const GUID* p) override {
    if (p == nullptr) return E_POINTER;
    return IsEqualGUID(*p, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
  }
  STDMETHODIMP GetDuration(LONGLONG* p) override {
    if (p == nullptr) return E_POINTER;
    LONGLONG longest = 0;
    const HRESULT hr = ForEachSeeking([&](IMediaSeeking* s) {
      LONGLONG duration = 0;
      const HRESULT r = s->GetDuration(&duration);
      if (SUCCEEDED(r)) longest = std::max(longest, duration);
      return r;
    });
    *p = longest;
    return hr;
  }
  STDMETHODIMP GetStopPosition(LONGLONG* p) override {
    return First([&](IMediaSeeking* s) { return s->GetStopPosition(p); });
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override {
    if (p == nullptr) return E_POINTER;
    HRESULT hr = First([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
    if (FAILED(hr)) {
      // No renderer knows: the stream time is the position.
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      *p = m_pausedStreamTime;
      if (m_state == State_Running && m_pClock != nullptr) {
        REFERENCE_TIME now = 0;
        m_pClock->GetTime(&now);
        *p = std::max<LONGLONG>(0, now - m_tStart);
      }
      hr = S_OK;
    }
    return hr;
  }
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override {
    if (pTarget == nullptr) return E_POINTER;
    const auto isMediaTime = [](const GUID* f) {
      return f == nullptr || IsEqualGUID(*f, TIME_FORMAT_MEDIA_TIME);
    };
    if (!isMediaTime(pTargetFormat) || !isMediaTime(pSourceFormat)) return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
  }
  // A seek while running pauses the graph, moves every renderer's stream and runs it again;
  // the completion count starts over.
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const bool wasRunning = m_state == State_Running;
    if (wasRunning) Pause();
    const HRESULT hr = ForEachSeeking([&](IMediaSeeking* s) {
      return s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
    });
    if (SUCCEEDED(hr)) {
      ResetCompletion();
      if (pCurrent != nullptr &&
          (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
        m_pausedStreamTime = 0;
      }
    }
    if (wasRunning) Run();
    return hr;
  }
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override {
    return First([&](IMediaSeeking* s) { return s->GetPositions(pCurrent, pStop); });
  }
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override {
    return First([&](IMediaSeeking* s) { return s->GetAvailable(pEarliest, pLatest); });
  }
  STDMETHODIMP SetRate(double dRate) override {
    return ForEachSeeking([&](IMediaSeeking* s) { return s->SetRate(dRate); });
  }
  STDMETHODIMP GetRate(double* pdRate) override {
    return First([&](IMediaSeeking* s) { return s->GetRate(pdRate); });
  }
  STDMETHODIMP GetPreroll(LONGLONG* p) override {
    return First([&](IMediaSeeking* s) { return s->GetPreroll(p); });
  }

 private:
  struct Entry {
    IBaseFilter* filter;  // referenced
    std::wstring name;
  };

  IBaseFilter* Find(IBaseFilter* filter) {
    for (const Entry& entry : m_filters) {
      if (entry.filter == filter) return filter;
    }
    return nullptr;
  }

  IBaseFilter* FindByName(const std::wstring& name) {
    for (const Entry& entry : m_filters) {
      if (entry.name == name) return entry.filter;
    }
    return nullptr;
  }

  bool InGraph(IPin* pin) {
    IBaseFilter* owner = OwnerOf(pin);
    const bool found = owner != nullptr && Find(owner) != nullptr;
    SafeRelease(owner);
    return found;
  }

  // Filters ordered so that each comes before every filter upstream of it.
  std::vector<IBaseFilter*> DownstreamFirst() {
    std::vector<IBaseFilter*> order;
    std::set<IBaseFilter*> visited;
    std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* filter) {
      if (!visited.insert(filter).second) return;
      std::vector<IPin*> outputs = PinsOf(filter, PINDIR_OUTPUT);
      for (IPin* pin : outputs) {
        IPin* peer = nullptr;
        if (pin->ConnectedTo(&peer) != S_OK || peer == nullptr) continue;
        IBaseFilter* downstream = OwnerOf(peer);
        peer->Release();
        if (downstream != nullptr && Find(downstream) != nullptr) visit(downstream);
        SafeRelease(downstream);
      }
      ReleaseAll(outputs);
      order.push_back(filter);
    };
    for (const Entry& entry : m_filters) visit(entry.filter);
    return order;
  }

  // Renderers: filters that take a stream in and send none on.
  bool IsRenderer(IBaseFilter* filter) {
    std::vector<IPin*> inputs = PinsOf(filter, PINDIR_INPUT);
    std::vector<IPin*> outputs = PinsOf(filter, PINDIR_OUTPUT);
    bool connectedInput = false;
    for (IPin* pin : inputs) connectedInput = connectedInput || IsConnected(pin);
    bool connectedOutput = false;
    for (IPin* pin : outputs) connectedOutput = connectedOutput || IsConnected(pin);
    ReleaseAll(inputs);
    ReleaseAll(outputs);
    return connectedInput && !connectedOutput;
  }

  void ResetCompletion() {
    std::set<IBaseFilter*> renderers;
    for (const Entry& entry : m_filters) {
      if (IsRenderer(entry.filter)) renderers.insert(entry.filter);
    }
    std::lock_guard<std::mutex> lock(m_events.mutex);
    m_events.renderers = std::move(renderers);
    m_events.completed.clear();
    m_events.completionCode = 0;
  }

  HRESULT RunAt(REFERENCE_TIME tStart) {
    m_tStart = tStart;
    bool noRenderers = false;
    {
      std::lock_guard<std::mutex> lock(m_events.mutex);
      noRenderers = m_events.renderers.empty() && m_events.completionCode == 0;
    }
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
    if (noRenderers) {
      std::lock_guard<std::mutex> lock(m_events.mutex);
      if (m_events.cancelled.count(EC_COMPLETE) == 0) Post(EC_COMPLETE, S_OK, 0);
    }
    return S_OK;
  }

  HRESULT StopFilters() {
    HRESULT result = S_OK;
    for (IBaseFilter* filter : DownstreamFirst()) {
      const HRESULT hr = filter->Stop();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  }

  // Under m_events.mutex.
  void Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
    if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
      if (m_events.completionCode == 0) m_events.completionCode = code;
    }
    if (m_events.notifyFlags == 0) {
      m_events.events.push_back({code, param1, param2});
      SetEvent(m_events.handle);
    }
    m_events.posted.notify_all();
  }

  template <typename Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, LONG msTimeout, Ready ready) {
    if (msTimeout < 0) {
      m_events.posted.wait(lock, ready);
      return true;
    }
    return m_events.posted.wait_for(lock, std::chrono::milliseconds(msTimeout), ready);
  }

  std::vector<IMediaSeeking*> Seekers() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<IMediaSeeking*> seekers;
    for (IBaseFilter* filter : DownstreamFirst()) {
      if (!IsRenderer(filter)) continue;
      IMediaSeeking* seeking = nullptr;
      if (SUCCEEDED(
              filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)))) {
        seekers.push_back(seeking);
      }
    }
    return seekers;
  }

  template <typename Call>
  HRESULT ForEachSeeking(Call call) {
    std::vector<IMediaSeeking*> seekers = Seekers();
    if (seekers.empty()) return E_NOTIMPL;
    HRESULT result = S_OK;
    for (IMediaSeeking* seeking : seekers) {
      const HRESULT hr = call(seeking);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      seeking->Release();
    }
    return result;
  }

  template <typename Call>
  HRESULT First(Call call) {
    std::vector<IMediaSeeking*> seekers = Seekers();
    HRESULT result = E_NOTIMPL;
    for (IMediaSeeking* seeking : seekers) {
      if (FAILED(result)) result = call(seeking);
      seeking->Release();
    }
    return result;
  }

  // The output pin's types as major/minor pairs for the mapper.
  std::vector<GUID> TypesOf(IPin* pin) {
    std::vector<GUID> types;
    IEnumMediaTypes* typeEnum = nullptr;
    if (FAILED(pin->EnumMediaTypes(&typeEnum)) || typeEnum == nullptr) return types;
    AM_MEDIA_TYPE* type = nullptr;
    while (typeEnum->Next(1, &type, nullptr) == S_OK) {
      types.push_back(type->majortype);
      types.push_back(type->subtype);
      DeleteMediaType(type);
    }
    typeEnum->Release();
    return types;
  }

  // Creates a registered filter and adds it under its registered name.
  IBaseFilter* AddRegistered(const RegisteredFilter& registered) {
    IBaseFilter* filter = nullptr;
    if (FAILED(CoCreateInstance(registered.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&filter)))) {
      return nullptr;
    }
    if (FAILED(AddFilter(filter, registered.name.c_str()))) SafeRelease(filter);
    return filter;
  }

  std::vector<RegisteredFilter> Candidates(IPin* out, bool needOutput) {
    std::vector<GUID> types = TypesOf(out);
    std::vector<RegisteredFilter> candidates;
    MatchFilters(FALSE, MERIT_DO_NOT_USE + 1, TRUE, static_cast<DWORD>(types.size() / 2),
                 types.empty() ? nullptr : types.data(), FALSE, needOutput ? TRUE : FALSE, 0,
                 nullptr, &candidates);
    return candidates;
  }

  HRESULT ConnectVia(IPin* out, IPin* in, int depth) {
    HRESULT hr = ConnectDirect(out, in, nullptr);
    if (SUCCEEDED(hr) || hr == VFW_E_INVALID_DIRECTION || hr == VFW_E_NOT_IN_GRAPH ||
        depth >= kMaxConnectDepth) {
      return hr;
    }
    for (const RegisteredFilter& candidate : Candidates(out, true)) {
      IBaseFilter* filter = AddRegistered(candidate);
      if (filter == nullptr) continue;
      bool done = false;
      std::vector<IPin*> inputs = PinsOf(filter, PINDIR_INPUT);
      for (IPin* pin : inputs) {
        if (done || FAILED(ConnectDirect(out, pin, nullptr))) continue;
        std::vector<IPin*> outputs = PinsOf(filter, PINDIR_OUTPUT);
        for (IPin* next : outputs) {
          if (!done && SUCCEEDED(ConnectVia(next, in, depth + 1))) done = true;
        }
        ReleaseAll(outputs);
        if (!done) out->Disconnect(), pin->Disconnect();
      }
      ReleaseAll(inputs);
      if (done) {
        filter->Release();
        return S_OK;
      }
      RemoveFilter(filter);
      filter->Release();
    }
    return VFW_E_CANNOT_CONNECT;
  }

  // Renders every output pin of a filter; S_OK when all are rendered, VFW_S_PARTIAL_RENDER
  // when some are, VFW_E_CANNOT_RENDER when none is.
  HRESULT RenderOutputs(IBaseFilter* filter, int depth) {
    std::vector<IPin*> outputs = PinsOf(filter, PINDIR_OUTPUT);
    int rendered = 0;
    for (IPin* pin : outputs) {
      if (IsConnected(pin) || SUCCEEDED(RenderVia(pin, depth + 1))) ++rendered;
    }
    const size_t count = outputs.size();
    ReleaseAll(outputs);
    if (static_cast<size_t>(rendered) == count) return S_OK;
    return rendered > 0 ? VFW_S_PARTIAL_RENDER : VFW_E_CANNOT_RENDER;
  }

  HRESULT RenderVia(IPin* out, int depth) {
    if (depth > kMaxConnectDepth) return VFW_E_CANNOT_RENDER;
    // Filters already in the graph with a free input pin come first.
    std::vector<IBaseFilter*> present;
    for (const Entry& entry : m_filters) present.push_back(entry.filter);
    IBaseFilter* owner = OwnerOf(out);
    for (IBaseFilter* filter : present) {
      if (filter == owner) continue;
      std::vector<IPin*> inputs = PinsOf(filter, PINDIR_INPUT);
      bool connected = false;
      for (IPin* pin : inputs) {
        if (connected || IsConnected(pin)) continue;
        connected = SUCCEEDED(ConnectDirect(out, pin, nullptr));
      }
      ReleaseAll(inputs);
      if (connected) {
        SafeRelease(owner);
        const HRESULT hr = RenderOutputs(filter, depth);
        return hr == VFW_E_CANNOT_RENDER ? VFW_S_PARTIAL_RENDER : hr;
      }
    }
    SafeRelease(owner);
    for (const RegisteredFilter& candidate : Candidates(out, false)) {
      IBaseFilter* filter = AddRegistered(candidate);
      if (filter == nullptr) continue;
      bool connected = false;
      std::vector<IPin*> inputs = PinsOf(filter, PINDIR_INPUT);
      for (IPin* pin : inputs) {
        if (!connected) connected = SUCCEEDED(ConnectDirect(out, pin, nullptr));
      }
      ReleaseAll(inputs);
      if (connected) {
        const HRESULT hr = RenderOutputs(filter, depth);
        if (SUCCEEDED(hr)) {
          filter->Release();
          return hr;
        }
      }
      RemoveFilter(filter);
      filter->Release();
    }
    return VFW_E_CANNOT_RENDER;
  }

  std::recursive_mutex m_lock;
  std::vector<Entry> m_filters;  // in the order added; under m_lock
  FILTER_STATE m_state = State_Stopped;
  IReferenceClock* m_pClock = nullptr;  // referenced
  bool m_clockChosen = false;  // the application set a clock, or the default one was chosen
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_pausedStreamTime = 0;
  EventQueue m_events;
};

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

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<IBaseFilter*> filters;
  for (const Entry& entry : m_filters) {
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

}  // namespace

CUnknown* WINAPI CreateFilterGraph(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* graph = new (std::nothrow) CFilterGraph(pUnk);
  if (graph == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return graph;
}

}  // namespace krvn::dshow
