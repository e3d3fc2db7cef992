/*
 * Provides events, semaphores, threads, waits, critical sections, clocks, interlocked operations
 * and environment access over the C++ library and POSIX. A handle is the address of a KernelObject
 * listed in LiveHandles; calls turn it into a counted reference with Acquire or AcquireAs, use the
 * object, and give the reference back with ReleaseRef. A change that can satisfy a wait is made
 * under g_wait_mutex and then announced on g_wait_cv, which sends the threads inside WaitFor back
 * to test their objects.
 */
#include "platform/win32/kernel.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/win32/file.h"
#include "platform/win32/strings.h"

#define ERROR_ENVVAR_NOT_FOUND 203L

namespace {

thread_local DWORD t_last_error = 0;

// All waitable state lives under one lock with one condition: a signal wakes every waiter, each
// re-checks its own objects. Waits here are few and short-lived, so simplicity wins over
// per-object wake-ups.
// Never destroyed: detached threads may still signal while the process exits.
std::mutex& g_wait_mutex = *new std::mutex;
std::condition_variable& g_wait_cv = *new std::condition_variable;

struct KernelObject {
  virtual ~KernelObject() = default;
  // Called under g_wait_mutex.
  virtual bool IsSignalled() const = 0;
  // A satisfied wait takes what it consumes (auto-reset events, semaphore counts).
  virtual void Consume() {}
  // One for each open handle, one for a running thread and one for each call that has acquired the
  // object. The initial 1 belongs to the handle that Register returns.
  std::atomic<int> refs{1};
};

struct Event final : KernelObject {
  Event(bool manual_reset, bool state) : manual(manual_reset), signalled(state) {}
  bool IsSignalled() const override { return signalled; }
  void Consume() override {
    if (!manual) signalled = false;
  }
  const bool manual;
  bool signalled;
};

struct Semaphore final : KernelObject {
  Semaphore(LONG initial, LONG maximum) : count(initial), max(maximum) {}
  bool IsSignalled() const override { return count > 0; }
  void Consume() override { --count; }
  LONG count;
  const LONG max;
};

// Inherits the empty Consume, so a finished thread stays signalled for later waits. done,
// suspended, exit_code and priority are guarded by g_wait_mutex once the thread has started.
struct Thread final : KernelObject {
  bool IsSignalled() const override { return done; }
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  bool done = false;
  bool suspended = false;
  DWORD exit_code = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  DWORD id = 0;
};

// Guards the set below. No function here holds it together with g_wait_mutex, so there is no lock
// order to respect; keep it so by releasing references outside g_wait_mutex.
std::mutex& g_handles_mutex = *new std::mutex;
std::unordered_set<KernelObject*>& LiveHandles() {
  static auto* handles = new std::unordered_set<KernelObject*>();
  return *handles;
}

// The address is converted from KernelObject*, the type Acquire casts back to. The set adds no
// reference of its own; the object's first one passes to the caller.
HANDLE Register(KernelObject* object) {
  std::lock_guard lock(g_handles_mutex);
  LiveHandles().insert(object);
  return static_cast<HANDLE>(object);
}

// Looks a handle up and takes a reference, so a concurrent CloseHandle cannot free the object
// under a waiter.
KernelObject* Acquire(HANDLE handle) {
  std::lock_guard lock(g_handles_mutex);
  // The value is just compared with the set until it is found there, so a null or file handle is
  // rejected without reading the memory behind it.
  auto* object = static_cast<KernelObject*>(handle);
  if (!LiveHandles().count(object)) return nullptr;
  object->refs.fetch_add(1);
  return object;
}

// fetch_sub returns the count before the decrement, so 1 marks the last reference. The address
// leaves the set before the delete: once the memory is free, a new object could be registered at
// the same address, and a late erase would drop that object's handle.
void ReleaseRef(KernelObject* object) {
  if (object->refs.fetch_sub(1) == 1) {
    {
      std::lock_guard lock(g_handles_mutex);
      LiveHandles().erase(object);
    }
    delete object;
  }
}

// Constants that are not in LiveHandles, so Acquire does not find them. Calls that accept them
// must compare before any lookup.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// References every object first, then tests and sleeps in a loop until the wait is satisfied or
// time runs out. Bad arguments or an unknown handle give WAIT_FAILED, and neither that nor a
// timeout consumes anything.
DWORD WaitFor(DWORD count, const HANDLE* handles, bool wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = Acquire(handles[i]);
    if (objects[i] == nullptr) {
      for (DWORD k = 0; k < i; ++k) ReleaseRef(objects[k]);
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Fixed once, so wake-ups meant for other objects do not lengthen the wait. The steady clock
  // keeps it unaffected when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  DWORD result = WAIT_TIMEOUT;
  {
    // Held from the test through Consume and given up inside the condition's wait. A signal
    // therefore cannot fall between a failed test and the sleep, and two waiters cannot both take
    // one auto-reset event.
    std::unique_lock lock(g_wait_mutex);
    for (;;) {
      if (wait_all) {
        bool all = true;
        // Nothing is consumed until all are signalled together. With a set auto-reset event and a
        // semaphore at 0, the event stays available to other waiters while this call sleeps.
        for (DWORD i = 0; i < count && all; ++i) all = objects[i]->IsSignalled();
        if (all) {
          for (DWORD i = 0; i < count; ++i) objects[i]->Consume();
          result = WAIT_OBJECT_0;
          break;
        }
      } else {
        bool found = false;
        for (DWORD i = 0; i < count; ++i) {
          if (objects[i]->IsSignalled()) {
            // Later objects keep their state: if objects 1 and 2 of three are signalled, 1 is
            // consumed and the result is WAIT_OBJECT_0 + 1.
            objects[i]->Consume();
            result = WAIT_OBJECT_0 + i;
            found = true;
            break;
          }
        }
        if (found) break;
      }
      if (milliseconds == 0) break;
      if (milliseconds == INFINITE) {
        g_wait_cv.wait(lock);
      } else if (g_wait_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                 std::chrono::steady_clock::now() >= deadline) {
        // One last look: the object may have been signalled just as the time ran out.
        milliseconds = 0;
      }
    }
  }
  for (DWORD i = 0; i < count; ++i) ReleaseRef(objects[i]);
  return result;
}

// Acquire plus a check of the kind: a semaphore's handle passed to SetEvent gives null, with the
// reference already handed back. A non-null result must be released by the caller.
template <typename T>
T* AcquireAs(HANDLE handle) {
  KernelObject* object = Acquire(handle);
  if (object == nullptr) return nullptr;
  if (auto* typed = dynamic_cast<T*>(object)) return typed;
  ReleaseRef(object);
  return nullptr;
}

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl);
}

}  // namespace

DWORD WINAPI GetLastError() { return t_last_error; }
void WINAPI SetLastError(DWORD error) { t_last_error = error; }

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->impl = new std::recursive_mutex;
}
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete MutexOf(cs);
  cs->impl = nullptr;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs)->lock(); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return MutexOf(cs)->try_lock() ? TRUE : FALSE;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs)->unlock(); }

// The name and security attributes are ignored, so two calls with the same name make two separate
// events.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  return Register(new Event(manual_reset != FALSE, initial_state != FALSE));
}

BOOL WINAPI SetEvent(HANDLE handle) {
  Event* event = AcquireAs<Event>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(g_wait_mutex);
    event->signalled = true;
  }
  // The condition is shared, so waking a single thread could pick one that waits for a different
  // object.
  g_wait_cv.notify_all();
  ReleaseRef(event);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
  Event* event = AcquireAs<Event>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(g_wait_mutex);
    event->signalled = false;
  }
  ReleaseRef(event);
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count,
                               LPCWSTR) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Register(new Semaphore(initial_count, maximum_count));
}

BOOL WINAPI ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count) {
  Semaphore* semaphore = AcquireAs<Semaphore>(handle);
  if (semaphore == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  BOOL ok = TRUE;
  {
    std::lock_guard lock(g_wait_mutex);
    // All or nothing. With count 3 and max 5, releasing 2 gives 5 and reports 3 as the previous
    // count; releasing 3 would give 6, so it fails and changes neither.
    if (release_count <= 0 || semaphore->count + release_count > semaphore->max) {
      ok = FALSE;
    } else {
      if (previous_count) *previous_count = semaphore->count;
      semaphore->count += release_count;
    }
  }
  if (ok) {
    g_wait_cv.notify_all();
  } else {
    SetLastError(298 /* ERROR_TOO_MANY_POSTS */);
  }
  ReleaseRef(semaphore);
  return ok;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  if (handle == kCurrentProcess || handle == kCurrentThread) return TRUE;
  KernelObject* object = Acquire(handle);
  if (object == nullptr) {
    if (krvn::win32::CloseFileHandle(handle)) return TRUE;  // file handles live in file.cc
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // An event with one handle and no other user goes from 1 to 2 in Acquire, then to 0, and is
  // deleted. A running thread goes from 2 to 3 and down to 1, so its object lives until the thread
  // ends.
  ReleaseRef(object);  // the reference Acquire took
  ReleaseRef(object);  // the caller's handle
  return TRUE;
}

// The duplicate has the same value as the source, yet each needs its own CloseHandle. The process,
// access, inheritance and option arguments are ignored.
BOOL WINAPI DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL, DWORD) {
  KernelObject* object = Acquire(source);
  if (object == nullptr || target == nullptr) {
    if (object) ReleaseRef(object);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = static_cast<HANDLE>(object);  // the reference Acquire took becomes the new handle's
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess() { return kCurrentProcess; }
HANDLE WINAPI GetCurrentThread() { return kCurrentThread; }

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitFor(1, &object, false, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all,
                                    DWORD milliseconds) {
  return WaitFor(count, objects, wait_all != FALSE, milliseconds);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new Thread;
  thread->start = start;
  thread->parameter = parameter;
  thread->suspended = (flags & CREATE_SUSPENDED) != 0;
  thread->refs.store(2);  // the caller's handle and the running thread
  HANDLE handle = Register(thread);
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  DWORD id = 0;
  try {
    // The lambda borrows the creator's locals by reference and may touch them just until it
    // reports started. The thread pointer is copied and stays valid through the thread's own
    // reference.
    std::thread([thread, &started_mutex, &started_cv, &started, &id] {
      {
        // Notify under the lock: the creator's stack frame goes away as soon as it sees started.
        std::lock_guard lock(started_mutex);
        id = GetCurrentThreadId();
        started = true;
        started_cv.notify_one();
      }
      {
        std::unique_lock lock(g_wait_mutex);
        thread->id = GetCurrentThreadId();
        // A suspended thread parks here. It has already reported started, so CreateThread returns
        // without waiting for ResumeThread.
        g_wait_cv.wait(lock, [thread] { return !thread->suspended; });
      }
      const DWORD code = thread->start(thread->parameter);
      {
        std::lock_guard lock(g_wait_mutex);
        thread->exit_code = code;
        thread->done = true;
      }
      g_wait_cv.notify_all();
      ReleaseRef(thread);
    }).detach();
  } catch (...) {
    // No thread exists to drop its reference, so both go here, which deletes the object.
    ReleaseRef(thread);
    ReleaseRef(thread);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_lock lock(started_mutex);
  started_cv.wait(lock, [&] { return started; });
  if (thread_id) *thread_id = id;
  return handle;
}

// Suspension is a flag, not a count: the result is 1 if the thread was still held before its start
// routine, else 0.
DWORD WINAPI ResumeThread(HANDLE handle) {
  Thread* thread = AcquireAs<Thread>(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard lock(g_wait_mutex);
    previous = thread->suspended ? 1 : 0;
    thread->suspended = false;
  }
  g_wait_cv.notify_all();
  ReleaseRef(thread);
  return previous;
}

// Does not wait: a running thread reports STILL_ACTIVE. A routine may itself return 259, so a wait
// on the handle is the sure test for the end.
BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exit_code) {
  Thread* thread = AcquireAs<Thread>(handle);
  if (thread == nullptr || exit_code == nullptr) {
    if (thread) ReleaseRef(thread);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(g_wait_mutex);
    *exit_code = thread->exit_code;
  }
  ReleaseRef(thread);
  return TRUE;
}

// Priorities are recorded, not applied: an unprivileged process cannot raise them here, and
// nothing in the product depends on the scheduler honouring them.
BOOL WINAPI SetThreadPriority(HANDLE handle, int priority) {
  if (handle == kCurrentThread) return TRUE;
  Thread* thread = AcquireAs<Thread>(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(g_wait_mutex);
    thread->priority = priority;
  }
  ReleaseRef(thread);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE handle) {
  if (handle == kCurrentThread) return THREAD_PRIORITY_NORMAL;
  Thread* thread = AcquireAs<Thread>(handle);
  if (thread == nullptr) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  int priority;
  {
    std::lock_guard lock(g_wait_mutex);
    priority = thread->priority;
  }
  ReleaseRef(thread);
  return priority;
}

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG WINAPI GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}
// Keeps the low 32 bits, so it wraps after 2^32 ms, about 49.7 days. Unsigned subtraction still
// works across one wrap: 5 - 0xFFFFFFFB is 10.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD WINAPI timeGetTime() { return GetTickCount(); }

// The counter runs in 100-ns units, the unit of reference times.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500,000,000 ns give 20,000,000 + 5,000,000 = 25,000,000 units, which is
  // 2.5 s at the reported frequency.
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return TRUE;
}

// Reads the wall clock, so the value can jump when the system time is set. The Unix epoch comes
// out as 116444736000000000.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME time) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // File times count 100-ns units since 1601-01-01.
  const uint64_t value = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                         static_cast<uint64_t>(ts.tv_nsec) / 100;
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 become 2024 and 1.
// Nanoseconds are cut, not rounded, so 999,999,999 gives 999.
static void FillSystemTime(const tm& t, long nsec, LPSYSTEMTIME out) {
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  out->wSecond = static_cast<WORD>(t.tm_sec);
  out->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

void WINAPI GetLocalTime(LPSYSTEMTIME time) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, time);
}

void WINAPI GetSystemTime(LPSYSTEMTIME time) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, time);
}

LONG WINAPI InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into comparand; on a match they are equal
  // already. Either way the old value is returned: with comparand 5, a target of 5 is swapped and
  // gives 5, while a target of 7 stays and gives 7.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(krvn::win32::ToUtf8(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::wstring wide = krvn::win32::FromUtf8(value);
  // A null or short buffer gets the size needed, terminator included, and nothing is written;
  // success returns the length without it. For "abc", size 3 returns 4 and size 4 returns 3.
  if (buffer == nullptr || size <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(wide.size());
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  const std::string key = name != nullptr ? krvn::win32::ToUtf8(name) : std::string();
  // '=' separates name from value in the environment, so a name cannot contain it. Null and empty
  // names are refused as well.
  if (key.empty() || key.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int result = value == nullptr
                         ? ::unsetenv(key.c_str())
                         : ::setenv(key.c_str(), krvn::win32::ToUtf8(value).c_str(), 1);
  if (result != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
