// krvn-board [--port N]: serves the emulated board of this machine's board directory
// (KRVN_BOARD_DIR) to the device library's client mode of other processes, on 127.0.0.1.
// Prints "krvn-board: listening on 127.0.0.1:PORT" on standard output once it takes calls;
// logs to standard error; stops cleanly on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/board_server.h"
#include "emulator/host.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  (void)!write(g_stop_pipe[1], &byte, 1);
}

int Usage() {
  std::fprintf(stderr,
               "usage: krvn-board [--port N]\n"
               "Serves the emulated board to processes whose KRVN_BOARD_SERVER names it.\n"
               "Board directory: KRVN_BOARD_DIR; profile: KRVN_BOARD; journal: "
               "KRVN_BOARD_JOURNAL.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return Usage();
    } else {
      return Usage();
    }
  }
  // This process is the board: its own calls go to the board in process.
  unsetenv("KRVN_BOARD_SERVER");
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  krvn::emu::BoardServer server;
  std::string error;
  std::string directory = krvn::emu::BoardHost::Directory();
  if (!server.Start(directory, static_cast<uint16_t>(port), &error)) {
    std::fprintf(stderr, "krvn-board: %s\n", error.c_str());
    return 1;
  }
  std::printf("krvn-board: listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  std::fprintf(stderr, "krvn-board: serving the board of %s on 127.0.0.1:%u\n", directory.c_str(),
               server.port());
  server.Serve(g_stop_pipe[0]);
  return 0;
}
