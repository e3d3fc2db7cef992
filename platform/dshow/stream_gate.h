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
#include <mutex>
#include <thread>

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
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = false;
    }
    m_thread = std::thread(std::move(body));
  }

  // Ends the streaming thread and waits for it.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void SetRunning(bool running) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_running = running;
    }
    m_changed.notify_all();
  }

  // Blocks until the filter runs; false when the thread is to stop instead.
  bool WaitRunning() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_running || m_stopping; });
    return !m_stopping;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_running = false;   // under m_mutex
  bool m_stopping = false;  // under m_mutex
  std::thread m_thread;
};

#endif  // KRVN_PLATFORM_DSHOW_STREAM_GATE_H_
