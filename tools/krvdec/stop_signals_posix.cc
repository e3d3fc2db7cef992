// SIGINT and SIGTERM are blocked before any thread exists, so every thread of the graph
// inherits the block and no call anywhere is interrupted; a thread of their own takes them with
// sigwait, so that one comes through whatever the application's thread waits on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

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

std::atomic<int> g_stopSignal{0};  // the first stop signal, 0 before one came
std::atomic<bool> g_atOnce{true};  // a stop signal ends the process now

[[noreturn]] void EndNow(int signal, bool say) {
  if (say) {
    const char* text =
        signal == SIGINT ? "krvdec: stopped by SIGINT\n" : "krvdec: stopped by SIGTERM\n";
    // The process ends here: nothing else may still write standard error.
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
  }
  _exit(128 + signal);
}

// The last resort: a stopping run that is still not finishing its files this long after the
// signal waits on something that no stop request reaches (every wait of a run we know of ends
// on a stop within a second, a source's wait for a stalled input pipe too): it is ended then,
// its hidden files left behind as a second signal leaves them. Not 1 s: the time covers the
// graph's stop and the picture writer's last pictures reaching the disk, which take what the
// disk and the machine's load make them take (a sanitizer build on a loaded machine is several
// times slower), and an ordinary stop cut short there would lose the files it was finishing.
constexpr int kStopGraceSeconds = 15;

// After the first signal, in a run that finishes its files: a second signal, or the grace time
// running out before the run got to its files, ends the process.
void WatchTheStop(const sigset_t& set, int signal) {
  const timespec grace = {kStopGraceSeconds, 0};
  for (;;) {
    const int again = sigtimedwait(&set, nullptr, &grace);
    if (again > 0) EndNow(again, false);
    if (errno == EINTR) continue;
    if (g_atOnce.load()) return;  // finishing its files: a second signal still ends it
    const char* text = signal == SIGINT
                           ? "krvdec: stopped by SIGINT; the graph did not stop in time, "
                             "the files are left unfinished\n"
                           : "krvdec: stopped by SIGTERM; the graph did not stop in time, "
                             "the files are left unfinished\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
    EndNow(signal, false);
  }
}

void TakeStopSignals() {
  const sigset_t set = StopSet();
  for (;;) {
    int taken = 0;
    if (sigwait(&set, &taken) != 0) continue;
    int none = 0;
    const bool first = g_stopSignal.compare_exchange_strong(none, taken);
    if (!first) EndNow(taken, false);
    if (g_atOnce.load()) EndNow(taken, true);
    WatchTheStop(set, taken);
  }
}

}  // namespace

static_assert(kStopInterrupt == SIGINT && kStopTerminate == SIGTERM);

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread(TakeStopSignals).detach();
}

void StopEndsTheRun() { g_atOnce = false; }

void UnblockStopSignals() {
  g_atOnce = true;
  // One that came meanwhile was taken already: the run is finishing because of it.
}

int StopSignal() { return g_stopSignal.load(); }

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace krvn::tools
