// SIGINT and SIGTERM are blocked before any thread exists, so every thread of the graph
// inherits the block and no call anywhere is interrupted; the application's thread takes them
// with sigtimedwait.
#include <pthread.h>
#include <signal.h>

#include "tools/krvdec/stop_signals.h"

namespace krvn::tools {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int g_stopSignal = 0;  // the application's thread only

}  // namespace

static_assert(kStopInterrupt == SIGINT && kStopTerminate == SIGTERM);

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignal() {
  if (g_stopSignal != 0) return g_stopSignal;
  const sigset_t set = StopSet();
  const timespec now = {0, 0};
  const int taken = sigtimedwait(&set, nullptr, &now);
  if (taken > 0) {
    g_stopSignal = taken;
    UnblockStopSignals();
  }
  return g_stopSignal;
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace krvn::tools
