// The graph's event queue and the renderers' completion.
#include <chrono>

#include "platform/dshow/runtime/graph.h"

namespace krvn::dshow {

// A manual-reset event, not signalled at first. It stays signalled as long as events are queued,
// so one wait does not consume it; Get and SetNotifyFlags reset it.
GraphEvents::GraphEvents() { m_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

GraphEvents::~GraphEvents() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

// The caller holds m_mutex through lock, and the wait releases it while sleeping. The condition is
// tested again after each wakeup, because m_posted is shared by waiters for different things. A
// negative timeout, such as INFINITE passed as a LONG, waits without limit.
bool GraphEvents::WaitFor(krvn::UniqueLock& lock, LONG msTimeout,
                          bool (GraphEvents::*ready)() const) {
  if (msTimeout < 0) {
    while (!(this->*ready)()) lock.Wait(m_posted);
    return true;
  }
  // The deadline is fixed once, so wakeups for other events do not prolong the wait. With a
  // timeout of 0 this is a poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
  while (!(this->*ready)()) {
    if (lock.WaitUntil(m_posted, deadline) == std::cv_status::timeout) return (this->*ready)();
  }
  return true;
}

// Called with m_mutex held, as Notify and Complete do. The first completion or abort code is kept
// until ResetCompletion, even while notifications are off, so WaitForCompletion does not depend on
// the queue.
void GraphEvents::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
    if (m_completionCode == 0) m_completionCode = code;
  }
  if (m_notifyFlags == 0) {
    m_events.push_back({code, param1, param2});
    SetEvent(m_handle);
  }
  // Waiters for an event and waiters for completion sleep on the same condition, so waking just
  // one could wake the wrong one.
  m_posted.notify_all();
}

HRESULT GraphEvents::Get(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) {
  if (code == nullptr || param1 == nullptr || param2 == nullptr) return E_POINTER;
  krvn::UniqueLock lock(m_mutex);
  if (!WaitFor(lock, msTimeout, &GraphEvents::HasEvents)) {
    *code = 0;
    *param1 = *param2 = 0;
    return E_ABORT;
  }
  const Event event = m_events.front();
  m_events.pop_front();
  // The handle is reset only when the last event is taken: with two queued, it is still signalled
  // after the first Get.
  if (m_events.empty()) ResetEvent(m_handle);
  *code = event.code;
  *param1 = event.param1;
  *param2 = event.param2;
  return S_OK;
}

// Reads the stored code and leaves the queue alone, so EC_COMPLETE can still be fetched with Get,
// and a second call returns the same code at once.
HRESULT GraphEvents::WaitForCompletion(LONG msTimeout, LONG* code) {
  if (code == nullptr) return E_POINTER;
  krvn::UniqueLock lock(m_mutex);
  if (!WaitFor(lock, msTimeout, &GraphEvents::Completed)) {
    *code = 0;
    return E_ABORT;
  }
  *code = m_completionCode;
  return S_OK;
}

void GraphEvents::SetDefaultHandling(LONG code, bool on) {
  krvn::LockGuard lock(m_mutex);
  if (on) {
    m_cancelled.erase(code);
  } else {
    m_cancelled.insert(code);
  }
}

// Turning notifications off also drops the queued events, and the handle is reset to agree with
// the empty queue.
HRESULT GraphEvents::SetNotifyFlags(LONG flags) {
  if (flags != 0 && flags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  krvn::LockGuard lock(m_mutex);
  m_notifyFlags = flags;
  if (flags != 0) {
    m_events.clear();
    ResetEvent(m_handle);
  }
  return S_OK;
}

LONG GraphEvents::NotifyFlags() {
  krvn::LockGuard lock(m_mutex);
  return m_notifyFlags;
}

// With default handling on, EC_COMPLETE is held back until each expected renderer has reported.
// With two renderers, the first report makes the count 1 of 2 and returns; the second posts a
// single event for the graph. Repeated reports and filters not in m_renderers are ignored. With it
// cancelled, every report is passed on with its own parameters.
void GraphEvents::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  krvn::LockGuard lock(m_mutex);
  if (code == EC_COMPLETE && m_cancelled.count(EC_COMPLETE) == 0) {
    // The pointer serves only as a key for the sets and is not dereferenced.
    auto* filter = reinterpret_cast<IBaseFilter*>(param2);
    if (m_renderers.count(filter) == 0 || !m_completed.insert(filter).second) return;
    if (m_completed.size() < m_renderers.size()) return;
    Post(EC_COMPLETE, S_OK, 0);
    return;
  }
  Post(code, param1, param2);
}

// Starts a new round: clearing the code makes WaitForCompletion wait again. Events already in the
// queue stay there.
void GraphEvents::ResetCompletion(std::set<IBaseFilter*> renderers) {
  krvn::LockGuard lock(m_mutex);
  m_renderers = std::move(renderers);
  m_completed.clear();
  m_completionCode = 0;
}

// True when there is no renderer to wait for and no completion or abort has been recorded yet.
bool GraphEvents::AwaitsNothing() {
  krvn::LockGuard lock(m_mutex);
  return m_renderers.empty() && m_completionCode == 0;
}

// Posts completion without counting renderers, unless the application has cancelled the default
// handling of EC_COMPLETE.
void GraphEvents::Complete() {
  krvn::LockGuard lock(m_mutex);
  if (m_cancelled.count(EC_COMPLETE) == 0) Post(EC_COMPLETE, S_OK, 0);
}

// The graph's event interfaces go straight to the queue.

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
  // The handle still belongs to the queue, which closes it in its destructor, so the caller must
  // not close it.
  if (hEvent == nullptr) return E_POINTER;
  *hEvent = reinterpret_cast<OAEVENT>(m_events.Handle());
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                                    LONG msTimeout) {
  return m_events.Get(lEventCode, lParam1, lParam2, msTimeout);
}

STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
  return m_events.WaitForCompletion(msTimeout, pEvCode);
}

STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG lEvCode) {
  m_events.SetDefaultHandling(lEvCode, false);
  return S_OK;
}

STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG lEvCode) {
  m_events.SetDefaultHandling(lEvCode, true);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetNotifyFlags(LONG lNoNotifyFlags) {
  return m_events.SetNotifyFlags(lNoNotifyFlags);
}

STDMETHODIMP CFilterGraph::GetNotifyFlags(LONG* lplNoNotifyFlags) {
  if (lplNoNotifyFlags == nullptr) return E_POINTER;
  *lplNoNotifyFlags = m_events.NotifyFlags();
  return S_OK;
}

// Any thread.
STDMETHODIMP CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  m_events.Notify(EventCode, EventParam1, EventParam2);
  return S_OK;
}

}  // namespace krvn::dshow
