// The console's control events arrive on a thread of their own: the handler records the first
// one for the run, and ends the process on one that comes after it (or while the input is being
// opened, or after UnblockStopSignals), as a second signal does on POSIX.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "tools/krvdec/stop_signals.h"

namespace krvn::tools {

namespace {

std::atomic<int> g_stopSignal{0};  // the first stop request, 0 before one came
std::atomic<bool> g_atOnce{true};  // a stop request ends the process now

BOOL WINAPI OnControl(DWORD event) {
  const int signal = event == CTRL_C_EVENT ? kStopInterrupt : kStopTerminate;
  int none = 0;
  const bool first = g_stopSignal.compare_exchange_strong(none, signal);
  if (!first || g_atOnce.load()) {
    if (first) std::fprintf(stderr, "krvdec: stopped by %s\n", SignalName(signal));
    ExitProcess(static_cast<UINT>(128 + signal));
  }
  return TRUE;
}

}  // namespace

void BlockStopSignals() { SetConsoleCtrlHandler(OnControl, TRUE); }

void StopEndsTheRun() { g_atOnce = false; }

void UnblockStopSignals() { g_atOnce = true; }

int StopSignal() { return g_stopSignal.load(); }

const char* SignalName(int signal) { return signal == kStopInterrupt ? "SIGINT" : "SIGTERM"; }

}  // namespace krvn::tools
