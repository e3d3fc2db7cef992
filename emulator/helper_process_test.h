// For the emulator's tests: a second process using the board (krvn_board_test_helper, see
// testing/board_test_helper.cc for its arguments), on this process's board directory or through the
// board server its environment names.
#ifndef KRVN_EMULATOR_HELPER_PROCESS_TEST_H_
#define KRVN_EMULATOR_HELPER_PROCESS_TEST_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace krvn::emu {

// Starts the helper with `args` and reads the status its open returned; the helper holds the
// board until the object goes (its standard input closes), and is then waited for.
struct HelperProcess {
  explicit HelperProcess(std::vector<const char*> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    args.insert(args.begin(), KRVN_BOARD_TEST_HELPER);
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close_range(3, ~0u, 0);
      execv(KRVN_BOARD_TEST_HELPER, const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    from_child = fdopen(out[0], "r");
    EXPECT_EQ(std::fscanf(from_child, "%d", &status), 1);
  }
  ~HelperProcess() {
    close(to_child);
    int ws;
    waitpid(pid, &ws, 0);
    std::fclose(from_child);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid;
  int to_child;
  FILE* from_child;
  int status = -1;
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_HELPER_PROCESS_TEST_H_
