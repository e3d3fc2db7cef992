// The filter graph manager behind CLSID_FilterGraph, in three parts:
//   graph.cc          topology (filters, pins, connections) and state (Stop, Pause, Run, clock)
//   graph_events.cc   the event queue (IMediaEventEx, IMediaEventSink) and renderer completion
//   graph_connect.cc  intelligent connect and render through the filter mapper
//   graph_seeking.cc  IMediaSeeking, answered by the renderers
#ifndef KRVN_PLATFORM_DSHOW_RUNTIME_GRAPH_H_
#define KRVN_PLATFORM_DSHOW_RUNTIME_GRAPH_H_

#include <condition_variable>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/dshow/media_time_seeking.h"
#include "platform/dshow/runtime/internal.h"
#include "sync/mutex.h"

namespace krvn::dshow {

// Pins of one direction, each referenced.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION wanted);
bool IsConnected(IPin* pin);
ComPtr<IBaseFilter> OwnerOf(IPin* pin);

// GraphEvents: the events waiting for the application, and the renderers' completion. Filters
// post from any thread; every member takes only the queue's own mutex, so a filter may raise an
// event while the application's thread waits in Stop under the graph lock. EC_COMPLETE from
// each renderer is collected: the application hears one once every renderer has sent its own.
class GraphEvents {
 public:
  GraphEvents();
  ~GraphEvents();

  HANDLE Handle() const { return m_handle; }
  HRESULT Get(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout)
      KRVN_EXCLUDES(m_mutex);
  HRESULT WaitForCompletion(LONG msTimeout, LONG* code) KRVN_EXCLUDES(m_mutex);
  void SetDefaultHandling(LONG code, bool on) KRVN_EXCLUDES(m_mutex);
  HRESULT SetNotifyFlags(LONG flags) KRVN_EXCLUDES(m_mutex);
  LONG NotifyFlags() KRVN_EXCLUDES(m_mutex);
  void Notify(LONG code, LONG_PTR param1, LONG_PTR param2) KRVN_EXCLUDES(m_mutex);
  // A new run: these renderers' EC_COMPLETE are awaited.
  void ResetCompletion(std::set<IBaseFilter*> renderers) KRVN_EXCLUDES(m_mutex);
  // True when no renderer is awaited and nothing has completed the run yet.
  bool AwaitsNothing() KRVN_EXCLUDES(m_mutex);
  // Completes the run (a graph with nothing to render does as soon as it runs).
  void Complete() KRVN_EXCLUDES(m_mutex);

 private:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };
  void Post(LONG code, LONG_PTR param1, LONG_PTR param2) KRVN_REQUIRES(m_mutex);
  bool HasEvents() const KRVN_REQUIRES(m_mutex) { return !m_events.empty(); }
  bool Completed() const KRVN_REQUIRES(m_mutex) { return m_completionCode != 0; }
  // Waits (a negative timeout: for ever) until `ready` holds; false when the time ran out.
  bool WaitFor(krvn::UniqueLock& lock, LONG msTimeout, bool (GraphEvents::*ready)() const)
      KRVN_REQUIRES(m_mutex);

  krvn::Mutex m_mutex;
  std::condition_variable m_posted;
  std::deque<Event> m_events KRVN_GUARDED_BY(m_mutex);
  // Codes whose default handling the application turned off.
  std::set<LONG> m_cancelled KRVN_GUARDED_BY(m_mutex);
  // Filters whose EC_COMPLETE the graph waits for.
  std::set<IBaseFilter*> m_renderers KRVN_GUARDED_BY(m_mutex);
  std::set<IBaseFilter*> m_completed KRVN_GUARDED_BY(m_mutex);
  // EC_COMPLETE, EC_ERRORABORT or EC_USERABORT once posted.
  LONG m_completionCode KRVN_GUARDED_BY(m_mutex) = 0;
  LONG m_notifyFlags KRVN_GUARDED_BY(m_mutex) = 0;
  HANDLE m_handle = nullptr;  // manual reset: set while events wait
};

// CFilterGraph: the application's thread builds and controls the graph; all graph calls take
// m_lock (recursive, as filters call back into the graph while connecting). Events go through
// m_events without the graph lock. State changes go to the filters downstream first, so that a
// renderer stops taking samples before its upstream filter stops sending them.
class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaFilter,
                     public IMediaEventSink,
                     public CMediaTimeSeeking {
 public:
  explicit CFilterGraph(LPUNKNOWN pUnk);
  ~CFilterGraph() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph (graph.cc)
  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Reconnect(IPin* ppin) override { return ReconnectEx(ppin, nullptr); }
  STDMETHODIMP Disconnect(IPin* ppin) override;
  STDMETHODIMP SetDefaultSyncSource() override;

  // IGraphBuilder and IFilterGraph2 (graph_connect.cc, ReconnectEx in graph.cc)
  STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
  STDMETHODIMP Render(IPin* ppinOut) override;
  STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** ppFilter) override {
    if (ppFilter != nullptr) *ppFilter = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ShouldOperationContinue() override { return S_OK; }
  STDMETHODIMP AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR,
                                         IBaseFilter** ppFilter) override {
    if (ppFilter != nullptr) *ppFilter = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP RenderEx(IPin* pPinOut, DWORD, DWORD*) override { return Render(pPinOut); }

  // IMediaControl and IMediaFilter (graph.cc)
  STDMETHODIMP Run() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  STDMETHODIMP StopWhenReady() override;
  STDMETHODIMP GetClassID(CLSID* pClassID) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

  // IMediaEventEx and IMediaEventSink (graph_events.cc)
  STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
  STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                        LONG msTimeout) override;
  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
  STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return S_OK; }
  STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override;
  STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override;
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // IMediaSeeking (graph_seeking.cc), in media time (CMediaTimeSeeking)
  STDMETHODIMP GetCapabilities(DWORD* p) override;
  STDMETHODIMP GetDuration(LONGLONG* p) override;
  STDMETHODIMP GetStopPosition(LONGLONG* p) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* p) override;

 private:
  struct Entry {
    IBaseFilter* filter;  // referenced
    std::wstring name;
  };

  // Topology (graph.cc); under m_lock.
  IBaseFilter* Find(IBaseFilter* filter) KRVN_REQUIRES(m_lock);
  IBaseFilter* FindByName(const std::wstring& name) KRVN_REQUIRES(m_lock);
  bool InGraph(IPin* pin) KRVN_REQUIRES(m_lock);
  // Filters ordered so that each comes before every filter upstream of it.
  std::vector<IBaseFilter*> DownstreamFirst() KRVN_REQUIRES(m_lock);
  // Renderers: filters that take a stream in and send none on.
  bool IsRenderer(IBaseFilter* filter);
  void ResetCompletion() KRVN_REQUIRES(m_lock);
  // Pauses every filter: S_FALSE when one has not finished pausing (a renderer that waits for
  // its first sample).
  HRESULT PauseFilters() KRVN_REQUIRES(m_lock);
  HRESULT RunAt(REFERENCE_TIME tStart) KRVN_REQUIRES(m_lock);
  HRESULT StopFilters() KRVN_REQUIRES(m_lock);
  // Runs the graph, paused from Stopped, once no filter is still pausing (m_cueThread).
  void RunWhenCued() KRVN_EXCLUDES(m_lock);

  // Seeking (graph_seeking.cc): the renderers' IMediaSeeking, referenced.
  std::vector<ComPtr<IMediaSeeking>> Seekers();
  template <typename Call>
  HRESULT ForEachSeeking(Call call);
  template <typename Call>
  HRESULT First(Call call);

  // Intelligent connect (graph_connect.cc); under m_lock.
  IBaseFilter* AddRegistered(const RegisteredFilter& registered) KRVN_REQUIRES(m_lock);
  std::vector<RegisteredFilter> Candidates(IPin* out, bool needOutput) KRVN_REQUIRES(m_lock);
  HRESULT ConnectVia(IPin* out, IPin* in, int depth) KRVN_REQUIRES(m_lock);
  HRESULT RenderOutputs(IBaseFilter* filter, int depth) KRVN_REQUIRES(m_lock);
  HRESULT RenderVia(IPin* out, int depth) KRVN_REQUIRES(m_lock);

  krvn::RecursiveMutex m_lock;
  std::vector<Entry> m_filters KRVN_GUARDED_BY(m_lock);  // in the order added
  FILTER_STATE m_state KRVN_GUARDED_BY(m_lock) = State_Stopped;
  IReferenceClock* m_pClock KRVN_GUARDED_BY(m_lock) = nullptr;  // referenced
  // The application set a clock, or the default one was chosen.
  bool m_clockChosen KRVN_GUARDED_BY(m_lock) = false;
  REFERENCE_TIME m_tStart KRVN_GUARDED_BY(m_lock) = 0;
  REFERENCE_TIME m_pausedStreamTime KRVN_GUARDED_BY(m_lock) = 0;
  // Run from Stopped while a renderer waits for its first sample: the filters run once it has
  // it, on this thread (made at the first such run, ended with the graph).
  std::thread m_cueThread;
  std::condition_variable_any m_cueChanged;  // with m_lock
  bool m_runWhenCued KRVN_GUARDED_BY(m_lock) = false;
  bool m_closing KRVN_GUARDED_BY(m_lock) = false;
  GraphEvents m_events;
};

}  // namespace krvn::dshow

#endif  // KRVN_PLATFORM_DSHOW_RUNTIME_GRAPH_H_
