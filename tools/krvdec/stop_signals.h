// Stop requests of the user: SIGINT (Ctrl-C) and SIGTERM here, the console's Ctrl-C (as SIGINT),
// Ctrl-Break and close (as SIGTERM) on Windows. A thread of their own takes them as they come:
// while the input is being opened (nothing to finish yet; opening a pipe that no program writes
// waits in the system until one does) a stop request ends the process at once; later every
// wait of the run looks at StopSignal at least every few hundred milliseconds, and the run then
// stops the graph, finishes its files and exits 128 + the signal's number. Once one is taken, a
// second ends the process at once, and so does a run still not at its files 15 s after it (a
// last resort for a wait that no stop reaches).
#ifndef KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_
#define KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_

namespace krvn::tools {

constexpr int kStopInterrupt = 2;   // SIGINT
constexpr int kStopTerminate = 15;  // SIGTERM

// Before any thread exists: from now on stop requests go to the stop thread, and a write to a
// pipe whose reader has gone fails (EPIPE) instead of ending the process. Until
// StopEndsTheRun, a stop request ends the process at once, saying so.
void BlockStopSignals();
// From now on a stop request is kept for StopSignal: the run has files to finish.
void StopEndsTheRun();
// The stop signal that came (kStopInterrupt or kStopTerminate), or 0. Any thread.
int StopSignal();
// From now on a stop signal ends the process at once.
void UnblockStopSignals();
const char* SignalName(int signal);

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_
