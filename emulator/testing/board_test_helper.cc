// The board tests' second process (a test program, not part of the product): opens the board in the
// mode given as argv[1], prints the open status, then in mode 0 decodes nothing but sends argv[2]
// input buffers of 4 KiB so that a statistics client can see them; holds the board until its
// standard input closes, or with argv[3] "wait" waits in picture retrievals until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devicelib/krvDIL.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t mode = static_cast<uint32_t>(std::atoi(argv[1]));
  int sends = argc > 2 ? std::atoi(argv[2]) : 0;
  DtsDeviceHandle h = 0;
  int status = DtsDeviceOpen(&h, mode);
  bool wait = argc > 3 && std::strcmp(argv[3], "wait") == 0;
  if (status == 0 && mode == 0 && (sends > 0 || wait)) {
    DtsOpenDecoder(h, 0);
    DtsSetVideoParams(h, 0, 0, 0, 1, 0);
    DtsStartDecoder(h);
    std::vector<uint8_t> bytes(4096, 0x55);
    for (int i = 0; i < sends; ++i) DtsProcInput(h, bytes.data(), 4096, 0, 0, 0);
    if (wait) DtsStartCapture(h);
  }
  std::printf("%d\n", status);
  std::fflush(stdout);
  if (status == 0 && mode == 0 && wait) {
    for (int s = 0; s == 0 || s == DTS_STS_TIMEOUT;) {
      ProcOutRecord r{};
      s = DtsProcOutputNoCopy(h, 600000, &r);
      if (s == 0) DtsReleaseOutputBuffs(h, nullptr, 0);
    }
  }
  int c;
  while ((c = std::getchar()) != EOF) {
  }
  if (status == 0) DtsDeviceClose(h);
  return 0;
}
