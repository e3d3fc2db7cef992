// The console's control events arrive on a thread of their own: the handler records the first
// one for the application's thread, and ends the process on one that comes after it was taken
// (or after UnblockStopSignals), as a second signal does on POSIX.
#include <windows.h>

#include <atomic>

#include "tools/krvdec/stop_signals.h"

namespace krvn::tools {

namespace {

std::atomic<int> g_pending{0};      // the signal that came, not yet taken
std::atomic<bool> g_ending{false};  // a signal was taken, or requests end the process now
int g_taken = 0;                    // the application's thread only

BOOL WINAPI OnControl(DWORD event) {
  const int signal = event == CTRL_C_EVENT ? kStopInterrupt : kStopTerminate;
  if (g_ending.load()) ExitProcess(static_cast<UINT>(128 + signal));
  int expected = 0;
  g_pending.compare_exchange_strong(expected, signal);
  return TRUE;
}

}  // namespace

void BlockStopSignals() { SetConsoleCtrlHandler(OnControl, TRUE); }

void UnblockStopSignals() { g_ending = true; }

int StopSignal() {
  if (g_taken != 0) return g_taken;
  g_taken = g_pending.load();
  if (g_taken != 0) UnblockStopSignals();
  return g_taken;
}

const char* SignalName(int signal) { return signal == kStopInterrupt ? "SIGINT" : "SIGTERM"; }

}  // namespace krvn::tools
