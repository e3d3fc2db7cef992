// The graph's event queue and the renderers' completion.
#include <chrono>

#include "platform/dshow/runtime/graph.h"

namespace krvn::dshow {

GraphEvents::GraphEvents() { m_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

GraphEvents::~GraphEvents() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

template <typename Ready>
bool GraphEvents::WaitFor(std::unique_lock<std::mutex>& lock, LONG msTimeout, Ready ready) {
  if (msTimeout < 0) {
    m_posted.wait(lock, ready);
    return true;
  }
  return m_posted.wait_for(lock, std::chrono::milliseconds(msTimeout), ready);
}

void GraphEvents::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
    if (m_completionCode == 0) m_completionCode = code;
  }
  if (m_notifyFlags == 0) {
    m_events.push_back({code, param1, param2});
    SetEvent(m_handle);
  }
  m_posted.notify_all();
}

HRESULT GraphEvents::Get(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) {
  if (code == nullptr || param1 == nullptr || param2 == nullptr) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!WaitFor(lock, msTimeout, [&] { return !m_events.empty(); })) {
    *code = 0;
    *param1 = *param2 = 0;
    return E_ABORT;
  }
  const Event event = m_events.front();
  m_events.pop_front();
  if (m_events.empty()) ResetEvent(m_handle);
  *code = event.code;
  *param1 = event.param1;
  *param2 = event.param2;
  return S_OK;
}

HRESULT GraphEvents::WaitForCompletion(LONG msTimeout, LONG* code) {
  if (code == nullptr) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!WaitFor(lock, msTimeout, [&] { return m_completionCode != 0; })) {
    *code = 0;
    return E_ABORT;
  }
  *code = m_completionCode;
  return S_OK;
}

void GraphEvents::SetDefaultHandling(LONG code, bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (on) {
    m_cancelled.erase(code);
  } else {
    m_cancelled.insert(code);
  }
}

HRESULT GraphEvents::SetNotifyFlags(LONG flags) {
  if (flags != 0 && flags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notifyFlags = flags;
  if (flags != 0) {
    m_events.clear();
    ResetEvent(m_handle);
  }
  return S_OK;
}

LONG GraphEvents::NotifyFlags() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_notifyFlags;
}

void GraphEvents::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (code == EC_COMPLETE && m_cancelled.count(EC_COMPLETE) == 0) {
    auto* filter = reinterpret_cast<IBaseFilter*>(param2);
    if (m_renderers.count(filter) == 0 || !m_completed.insert(filter).second) return;
    if (m_completed.size() < m_renderers.size()) return;
    Post(EC_COMPLETE, S_OK, 0);
    return;
  }
  Post(code, param1, param2);
}

void GraphEvents::ResetCompletion(std::set<IBaseFilter*> renderers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_renderers = std::move(renderers);
  m_completed.clear();
  m_completionCode = 0;
}

bool GraphEvents::AwaitsNothing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_renderers.empty() && m_completionCode == 0;
}

void GraphEvents::Complete() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cancelled.count(EC_COMPLETE) == 0) Post(EC_COMPLETE, S_OK, 0);
}

// The graph's event interfaces go straight to the queue.

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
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
