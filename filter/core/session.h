// CHDDecSession: the filter's one connection to the hardware decoder.
//
// Created and deleted by the filter (application thread). OpenHardware runs once from the
// filter's constructor; StartDecoding and StopDecoding from Pause and Stop under the filter
// lock. The running and paused flags are read and written by every thread of the filter
// without a lock. SetRunning keeps the flag and the running event (which the output thread
// waits on while the flag is clear) consistent under a small lock of their own.
#ifndef KRVN_FILTER_CORE_SESSION_H_
#define KRVN_FILTER_CORE_SESSION_H_

#include "devicelib/krvDIL.h"
#include "filter/core/shared.h"
#include "platform/windows.h"
#include "sync/mutex.h"

class CHDDecFilter;

class CHDDecSession {
 public:
  explicit CHDDecSession(CHDDecFilter* owner);
  ~CHDDecSession();
  CHDDecSession(const CHDDecSession&) = delete;
  CHDDecSession& operator=(const CHDDecSession&) = delete;

  HRESULT OpenHardware();
  HRESULT StartDecoding();
  HRESULT StopDecoding();

  bool IsRunning() const { return m_dwRunning.Get() != 0; }
  void SetRunning(bool running) KRVN_EXCLUDES(m_runningLock);

  Shared<DWORD> m_dwPaused{0};
  HANDLE m_hOutsideLibEvent;  // manual reset: set while the output thread is outside the library
  DtsDeviceHandle m_hDevice = 0;
  CHDDecFilter* const m_pOwner;
  Shared<DWORD> m_dwLastDeliveredTag{0};
  DWORD m_dwConfigWord = 0;
  Shared<DWORD> m_dwEosRepeat{0};
  Shared<BYTE> m_bDrainRepeat{0};
  // Set while the running flag is set: lets the output thread sleep, rather than spin, while
  // the run event is set but the decoder is not running (after a fatal status or in a flush).
  HANDLE m_hRunningEvent;

 private:
  // Written only under m_runningLock (with the running event), read without it.
  Shared<DWORD> m_dwRunning{0};
  krvn::Mutex m_runningLock;
};

#endif  // KRVN_FILTER_CORE_SESSION_H_
