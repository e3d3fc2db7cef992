// The system reference clock: the performance counter in 100-ns units, never going back, with
// one-shot and periodic advice served by a timer thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>
#include <thread>

#include "platform/dshow/runtime/internal.h"
#include "sync/mutex.h"

namespace krvn::dshow {

namespace {

// IReferenceClock of the system. Any thread may call it. Advice requests are kept under
// m_mutex; the timer thread, started by the first request and ended by the destructor, sets the
// event or releases the semaphore of each request when its time comes.
class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  explicit CSystemClock(LPUNKNOWN pUnk) : CUnknown(NAME("System clock"), pUnk) {}
  // The flag is set under m_mutex so that the timer thread cannot miss it between testing m_ending
  // and starting to wait. The join comes after the lock is dropped, because the thread needs
  // m_mutex to leave its wait.
  ~CSystemClock() override {
    {
      krvn::LockGuard lock(m_mutex);
      m_ending = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IReferenceClock)) {
      return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override {
    if (pTime == nullptr) return E_POINTER;
    *pTime = Now();
    return S_OK;
  }

  // A one-shot request is due at the sum of both times: base 5000000 plus stream 400000 gives
  // 5400000. A time already past is signalled on the timer thread's next pass.
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) override {
    if (pdwAdviseCookie == nullptr) return E_POINTER;
    if (hEvent == 0) return E_INVALIDARG;
    return Add({baseTime + streamTime, 0, hEvent, false}, pdwAdviseCookie);
  }

  // The start is an absolute clock time, with no base added; a zero period is refused because the
  // due time would never move on.
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                              HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) override {
    if (pdwAdviseCookie == nullptr) return E_POINTER;
    if (hSemaphore == 0 || periodTime <= 0 || startTime < 0) return E_INVALIDARG;
    return Add({startTime, periodTime, hSemaphore, true}, pdwAdviseCookie);
  }

  STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override {
    krvn::LockGuard lock(m_mutex);
    // A one-shot request that has fired is already gone, so cancelling it gives S_FALSE.
    return m_advice.erase(dwAdviseCookie) != 0 ? S_OK : S_FALSE;
  }

 private:
  struct Advice {
    REFERENCE_TIME due;
    REFERENCE_TIME period;
    DWORD_PTR handle;
    bool periodic;
  };

  // Threads can reach the lock in another order than they read the counter; keeping the largest
  // reading means a late arrival never returns an earlier time.
  REFERENCE_TIME Now() KRVN_EXCLUDES(m_timeMutex) {
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    krvn::LockGuard lock(m_timeMutex);
    if (counter.QuadPart > m_last) m_last = counter.QuadPart;
    return m_last;
  }

  HRESULT Add(const Advice& advice, DWORD_PTR* cookie) {
    {
      krvn::LockGuard lock(m_mutex);
      *cookie = m_nextCookie++;
      m_advice[*cookie] = advice;
      // Tested under m_mutex, so two first requests cannot both make a thread.
      if (!m_thread.joinable()) m_thread = std::thread([this] { TimerThread(); });
    }
    m_changed.notify_all();
    return S_OK;
  }

  void TimerThread() {
    krvn::UniqueLock lock(m_mutex);
    while (!m_ending) {
      const REFERENCE_TIME now = Now();
      REFERENCE_TIME next = INT64_MAX;
      for (auto it = m_advice.begin(); it != m_advice.end();) {
        Advice& advice = it->second;
        if (advice.due <= now) {
          if (advice.periodic) {
            ReleaseSemaphore(reinterpret_cast<HANDLE>(advice.handle), 1, nullptr);
            // One release for each pass: with due 1000, period 100 and now 1250, three passes
            // release for 1000, 1100 and 1200 and leave due at 1300.
            advice.due += advice.period;
          } else {
            SetEvent(reinterpret_cast<HANDLE>(advice.handle));
            it = m_advice.erase(it);
            continue;
          }
        }
        if (advice.due < next) next = advice.due;
        ++it;
      }
      if (next == INT64_MAX) {
        lock.Wait(m_changed);
      } else {
        // Converts 100-ns units to microseconds, the added one rounding up so as not to wake
        // early: 25 units give 3. For an overdue request the wait is at most one microsecond.
        lock.WaitFor(m_changed, std::chrono::microseconds((next - Now()) / 10 + 1));
      }
    }
  }

  krvn::Mutex m_timeMutex;
  REFERENCE_TIME m_last KRVN_GUARDED_BY(m_timeMutex) = 0;
  krvn::Mutex m_mutex;
  std::condition_variable m_changed;
  std::map<DWORD_PTR, Advice> m_advice KRVN_GUARDED_BY(m_mutex);
  DWORD_PTR m_nextCookie KRVN_GUARDED_BY(m_mutex) = 1;
  bool m_ending KRVN_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

}  // namespace

CUnknown* WINAPI CreateSystemClock(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* clock = new (std::nothrow) CSystemClock(pUnk);
  if (clock == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return clock;
}

}  // namespace krvn::dshow
