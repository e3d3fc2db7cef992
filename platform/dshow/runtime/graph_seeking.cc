// IMediaSeeking of the graph: answered by the renderers, as they know where the stream is.
#include <algorithm>

#include "platform/dshow/runtime/graph.h"

namespace krvn::dshow {

// SetPositions gets here with m_lock already held, so the lock has to remain recursive. The
// returned references keep the interfaces alive after this lock is released, and the query methods
// then call the renderers without it.
std::vector<ComPtr<IMediaSeeking>> CFilterGraph::Seekers() {
  krvn::LockGuard lock(m_lock);
  std::vector<ComPtr<IMediaSeeking>> seekers;
  for (IBaseFilter* filter : DownstreamFirst()) {
    if (!IsRenderer(filter)) continue;
    ComPtr<IMediaSeeking> seeking;
    if (SUCCEEDED(filter->QueryInterface(IID_IMediaSeeking, seeking.PutVoid()))) {
      seekers.push_back(std::move(seeking));
    }
  }
  return seekers;
}

// Calls every renderer even after one has failed, so that they stay as close together as possible,
// and returns the first failure. Without a seekable renderer the result is E_NOTIMPL.
template <typename Call>
HRESULT CFilterGraph::ForEachSeeking(Call call) {
  const std::vector<ComPtr<IMediaSeeking>> seekers = Seekers();
  if (seekers.empty()) return E_NOTIMPL;
  HRESULT result = S_OK;
  for (const auto& seeking : seekers) {
    const HRESULT hr = call(seeking.Get());
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// Asks the renderers in turn until one succeeds. If all fail, the last failure is returned, or
// E_NOTIMPL if there was none to ask.
template <typename Call>
HRESULT CFilterGraph::First(Call call) {
  HRESULT result = E_NOTIMPL;
  for (const auto& seeking : Seekers()) {
    if (FAILED(result)) result = call(seeking.Get());
  }
  return result;
}

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD* p) {
  if (p == nullptr) return E_POINTER;
  // The graph can do only what all its renderers can, so the bits are ANDed from all ones: 0x7 and
  // 0x5 give 0x5. A single failure makes the answer 0.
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

STDMETHODIMP CFilterGraph::GetDuration(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  // The graph lasts as long as its longest stream: durations of 1000 and 1200 give 1200. If a
  // renderer fails, its error is returned, but the longest of the other answers is still stored.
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

STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG* p) {
  return First([&](IMediaSeeking* s) { return s->GetStopPosition(p); });
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  HRESULT hr = First([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
  if (FAILED(hr)) {
    // No renderer knows: the stream time is the position.
    krvn::LockGuard lock(m_lock);
    *p = m_pausedStreamTime;
    // Stream time is the clock's time less the start time. A start of 500 and a clock at 1200 give
    // 700; a clock at 400, before the start, is held at 0.
    if (m_state == State_Running && m_pClock != nullptr) {
      REFERENCE_TIME now = 0;
      m_pClock->GetTime(&now);
      *p = std::max<LONGLONG>(0, now - m_tStart);
    }
    hr = S_OK;
  }
  return hr;
}

// A seek while running pauses the graph, moves every renderer's stream and runs it again; the
// completion count starts over.
STDMETHODIMP CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                        DWORD dwStopFlags) {
  // The lock is kept from the pause to the new run, so another thread can't change the state under
  // it in between.
  krvn::LockGuard lock(m_lock);
  const bool wasRunning = m_state == State_Running;
  if (wasRunning) Pause();
  const HRESULT hr = ForEachSeeking([&](IMediaSeeking* s) {
    return s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  });
  if (SUCCEEDED(hr)) {
    // Done before Run, so that a renderer reaching its end after the restart is counted in the new
    // round.
    ResetCompletion();
    // Only an absolute seek of the current position sets the stream time back to zero. A change of
    // the stop position alone keeps it.
    if (pCurrent != nullptr &&
        (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
      m_pausedStreamTime = 0;
    }
  }
  // Runs again even after a failed seek, so a running graph is not left paused.
  if (wasRunning) Run();
  return hr;
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  return First([&](IMediaSeeking* s) { return s->GetPositions(pCurrent, pStop); });
}

STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  return First([&](IMediaSeeking* s) { return s->GetAvailable(pEarliest, pLatest); });
}

// The rate goes to every renderer, while GetRate takes the first successful answer as the rate of
// the graph.
STDMETHODIMP CFilterGraph::SetRate(double dRate) {
  return ForEachSeeking([&](IMediaSeeking* s) { return s->SetRate(dRate); });
}

STDMETHODIMP CFilterGraph::GetRate(double* pdRate) {
  return First([&](IMediaSeeking* s) { return s->GetRate(pdRate); });
}

STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG* p) {
  return First([&](IMediaSeeking* s) { return s->GetPreroll(p); });
}

}  // namespace krvn::dshow
