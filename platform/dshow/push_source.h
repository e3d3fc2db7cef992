// CPushSource and CPushPin: a source filter with one output pin and a streaming thread of its
// own that pushes samples downstream while the filter runs.
//
// The pin starts the thread when it goes active (Pause from Stopped) and stops it when it goes
// inactive, after decommitting its allocator, which wakes a thread blocked on a buffer. Run opens
// the gate the thread waits at before each sample (m_gate.WaitRunning); Pause and Stop close it.
// The thread runs the derived source's StreamingThread, so a derived source's destructor stops
// the streaming first. StartStreaming and StopStreaming are also what a seek calls, under the
// filter lock, to restart the stream.
#ifndef KRVN_PLATFORM_DSHOW_PUSH_SOURCE_H_
#define KRVN_PLATFORM_DSHOW_PUSH_SOURCE_H_

#include "platform/dshow/base_filter.h"
#include "platform/dshow/stream_gate.h"

class CPushSource : public CBaseFilter {
 public:
  CPushSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

 protected:
  friend class CPushPin;
  // True when there is a stream to deliver: only then does StartStreaming start the thread.
  virtual bool HasStream() const = 0;
  // The streaming thread's body.
  virtual void StreamingThread() = 0;

  void StartStreaming();
  void StopStreaming();

  CCritSec m_lock;  // the filter lock
  CStreamGate m_gate;
};

// The output pin of a CPushSource: its streaming follows the pin's activity.
class CPushPin : public CBaseOutputPin {
 public:
  CPushPin(LPCWSTR pObjectName, CPushSource* pSource, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);

  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  CPushSource* const m_pPushSource;
};

#endif  // KRVN_PLATFORM_DSHOW_PUSH_SOURCE_H_
