// For the benchmarks that measure the board server: starting krvn-board, and the processor time
// of processes (KRVN_BOARD_SERVER_PROGRAM names the server program).
#ifndef KRVN_BENCH_BOARD_SERVER_PROCESS_H_
#define KRVN_BENCH_BOARD_SERVER_PROCESS_H_

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace krvn::bench {

// Starts krvn-board on the board directory of the environment, ended with this process; the
// port it listens on, or 0. `pid` is the server's process (-1 when none was started).
inline unsigned StartBoardServer(pid_t* pid) {
  *pid = -1;
  int out[2];
  if (pipe(out) != 0) return 0;
  *pid = fork();
  if (*pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    dup2(open("/dev/null", O_WRONLY), 2);  // its log would mix with the results
    close_range(3, ~0u, 0);
    execl(KRVN_BOARD_SERVER_PROGRAM, KRVN_BOARD_SERVER_PROGRAM, nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  unsigned port = 0;
  if (std::fscanf(from, "krvn-board: listening on 127.0.0.1:%u", &port) != 1) port = 0;
  std::fclose(from);
  return port;
}

// Processor seconds used so far by this process (RUSAGE_SELF, all threads) or by the children
// waited for so far (RUSAGE_CHILDREN).
inline double UsedCpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor seconds used so far by a running process.
inline double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime and stime
  return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace krvn::bench

#endif  // KRVN_BENCH_BOARD_SERVER_PROCESS_H_
