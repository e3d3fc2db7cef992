// CStreamGate: the streaming thread of a push source, and the gate it passes only while the
// filter runs.
//
// The filter calls Start when its pin becomes active, SetRunning from Run (true) and from Pause
// and Stop (false), and Stop when its pin becomes inactive (after decommitting, which wakes a
// thread blocked on a buffer). The streaming thread calls WaitRunning before it delivers and
// looks at Stopping between samples.
#ifndef KRVN_PLATFORM_DSHOW_STREAM_GATE_H_
#define KRVN_PLATFORM_DSHOW_STREAM_GATE_H_

#include <condition_variable>
#include <functional>
#include <thread>

#include "sync/mutex.h"

class CStreamGate {
 public:
  CStreamGate() = default;
  CStreamGate(const CStreamGate&) = delete;
  CStreamGate& operator=(const CStreamGate&) = delete;
  ~CStreamGate() { Stop(); }

  // Starts `body` on the streaming thread unless it runs already.
  void Start(std::function<void()> body) {
    if (m_thread.joinable()) return;
    {
      krvn::LockGuard lock(m_mutex);
      m_stopping = false;
    }
    m_thread = std::thread(std::move(body));
  }

  // Ends the streaming thread and waits for it.
  void Stop() {
    {
      krvn::LockGuard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void SetRunning(bool running) {
    {
      krvn::LockGuard lock(m_mutex);
      m_running = running;
    }
    m_changed.notify_all();
  }

  // Blocks until the filter runs; false when the thread is to stop instead.
  bool WaitRunning() {
    krvn::UniqueLock lock(m_mutex);
    while (!m_running && !m_stopping) lock.Wait(m_changed);
    return !m_stopping;
  }

  bool Stopping() {
    krvn::LockGuard lock(m_mutex);
    return m_stopping;
  }

 private:
  krvn::Mutex m_mutex;
  std::condition_variable m_changed;
  bool m_running KRVN_GUARDED_BY(m_mutex) = false;
  bool m_stopping KRVN_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

#endif  // KRVN_PLATFORM_DSHOW_STREAM_GATE_H_
