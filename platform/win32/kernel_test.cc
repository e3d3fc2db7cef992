/*
 * Exercises the kernel calls through their visible results alone: wait codes, last errors, exit
 * codes and returned counts. Most checks poll with a zero timeout, so a wait doubles as a test of
 * an object's state and, for auto-reset events and semaphores, also uses up the signal. The thread
 * tests share WaitThenCount and a ThreadArgs: the test controls the event, the thread counts its
 * run, and waiting on the thread handle orders the final reads after that count.
 */
#include "platform/win32/kernel.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(EventTest, ManualResetStaysSignalledAutoResetIsConsumedByOneWait) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  // Both events are set once, so the different results of the second waits below come from the
  // reset mode alone.
  SetEvent(manual);
  SetEvent(automatic);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(EventTest, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3];
  for (auto& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Event 2 is set before event 1, so the result 1 below shows that the array index decides, not
  // the order of signalling.
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Event 2 was not the one the wait took, so it is still set.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Both signals have been consumed by now, so the call has to run out its 20 ms.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 20), WAIT_TIMEOUT);
  for (auto e : events) CloseHandle(e);
}

TEST(EventTest, WaitAllNeedsEverySignal) {
  HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  // The successful wait for all took the signal of the auto-reset event; the earlier one that
  // timed out had to take nothing.
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
  for (auto e : events) CloseHandle(e);
}

TEST(EventTest, TimedWaitEndsAfterItsTimeOut) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  // Unsigned subtraction stays right if the tick count wraps between the two reads. The bound of
  // 45 leaves 5 ms for a coarse tick.
  EXPECT_GE(GetTickCount() - start, 45u);
  CloseHandle(event);
}

TEST(EventTest, BadHandleFailsTheWait) {
  int not_a_handle = 0;
  EXPECT_EQ(WaitForSingleObject(&not_a_handle, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The thread reaches this through a raw pointer, so it has to outlive the thread. The counter is
// atomic because two threads touch it.
struct ThreadArgs {
  HANDLE go;
  std::atomic<int> ran{0};
};

DWORD WINAPI WaitThenCount(LPVOID p) {
  auto* args = static_cast<ThreadArgs*>(p);
  // The limit of 5000 ms turns a lost signal into exit code 1 instead of a hang.
  if (WaitForSingleObject(args->go, 5000) != WAIT_OBJECT_0) return 1;
  args->ran.fetch_add(1);
  return 42;
}

TEST(ThreadTest, ThreadWakesOnEventAndItsHandleSignalsAtExit) {
  ThreadArgs args;
  args.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitThenCount, &args, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  // The event is still unset, so the thread is blocked and its handle cannot be signalled yet.
  EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(args.go);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(args.ran.load(), 1);
  CloseHandle(thread);
  CloseHandle(args.go);
}

TEST(ThreadTest, SuspendedThreadStartsOnResume) {
  ThreadArgs args;
  // The event starts signalled, so nothing but the suspension can keep the counter at 0.
  args.go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitThenCount, &args, CREATE_SUSPENDED, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
  EXPECT_EQ(args.ran.load(), 0);
  // ResumeThread returns the suspend count from before the call, which is 1 for a thread created
  // suspended.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(args.ran.load(), 1);
  CloseHandle(thread);
  CloseHandle(args.go);
}

TEST(SemaphoreTest, CountsReleasesAndRefusesOverflow) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  // The count goes from 0 to 2, the maximum, so one more release would make 3 and must fail.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  CloseHandle(semaphore);
}

TEST(CriticalSectionTest, OwnerMayEnterAgain) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // Each successful enter needs its own leave: the count goes 2, 1, 0.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(InterlockedTest, ReturnsThePlatformsValues) {
  volatile LONG v = 5;
  // Increment and decrement return the new value; the exchange calls return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
}

TEST(EnvironmentTest, SetThenGetAndRemove) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"KRVN_KERNEL_TEST", L"a b/\u00e9"));
  WCHAR value[16];
  // The length counts the five characters without the terminator.
  EXPECT_EQ(GetEnvironmentVariableW(L"KRVN_KERNEL_TEST", value, 16), 5u);
  EXPECT_STREQ(value, L"a b/\u00e9");
  ASSERT_TRUE(SetEnvironmentVariableW(L"KRVN_KERNEL_TEST", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(L"KRVN_KERNEL_TEST", value, 16), 0u);
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
}

}  // namespace
