// Second process for the board tests: opens the board in the mode given as argv[1], prints
// the open status, then in mode 0 decodes nothing but sends argv[2] input buffers of 4 KiB so
// that a statistics client can see them; holds the board until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "devicelib/krvDIL.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t mode = static_cast<uint32_t>(std::atoi(argv[1]));
  int sends = argc > 2 ? std::atoi(argv[2]) : 0;
  DtsDeviceHandle h = 0;
  int status = DtsDeviceOpen(&h, mode);
  if (status == 0 && mode == 0 && sends > 0) {
    DtsOpenDecoder(h, 0);
    DtsSetVideoParams(h, 0, 0, 0, 1, 0);
    DtsStartDecoder(h);
    std::vector<uint8_t> bytes(4096, 0x55);
    for (int i = 0; i < sends; ++i) DtsProcInput(h, bytes.data(), 4096, 0, 0, 0);
  }
  std::printf("%d\n", status);
  std::fflush(stdout);
  int c;
  while ((c = std::getchar()) != EOF) {
  }
  if (status == 0) DtsDeviceClose(h);
  return 0;
}
