// Stop requests of the user: SIGINT (Ctrl-C) and SIGTERM here, the console's Ctrl-C (as SIGINT),
// Ctrl-Break and close (as SIGTERM) on Windows. The application's thread takes them between the
// steps of the run and while it waits for graph events; the run then stops the graph, finishes
// its files and exits 128 + the signal's number. Once one is taken, a second ends the process
// at once.
#ifndef KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_
#define KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_

namespace krvn::tools {

constexpr int kStopInterrupt = 2;   // SIGINT
constexpr int kStopTerminate = 15;  // SIGTERM

// Before any thread exists: from now on stop requests wait for StopSignal.
void BlockStopSignals();
// The stop signal that came (kStopInterrupt or kStopTerminate), or 0. The application's thread
// only.
int StopSignal();
// From now on a stop signal ends the process at once.
void UnblockStopSignals();
const char* SignalName(int signal);

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_KRVDEC_STOP_SIGNALS_H_
