/*
 * Sets up a fuzzing process's scratch directory and environment, writes files whole, and aborts on
 * failure. The variables are set only by the first PrivateDir call, so it must precede any code
 * that reads them.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace krvn::fuzz {
namespace {

std::string MakePrivateDir() {
  struct stat st;
  const char* base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/krvn-fuzz-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("krvn fuzz: mkdtemp");
    std::abort();
  }
  ::setenv("KRVN_REGISTRY", (pattern + "/registry.reg").c_str(), 1);
  ::setenv("KRVN_BOARD_DIR", (pattern + "/board").c_str(), 1);
  ::setenv("KRVN_DEBUG_LOG", "/dev/null", 1);
  ::unsetenv("KRVN_BOARD");
  ::unsetenv("KRVN_BOARD_JOURNAL");
  // Static because a captureless atexit handler cannot reach locals; constructed before the
  // handler is registered, it is destroyed only after that has run.
  static std::string removed;
  removed = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removed, ignored);
  });
  return pattern;
}

}  // namespace

const std::string& PrivateDir() {
  static const std::string dir = MakePrivateDir();
  return dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // A write may be short: 4 of 10 bytes taken leaves 6 for the next pass. Size 0 leaves an empty
  // file.
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that it runs even after a failed write.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::perror(("krvn fuzz: " + path).c_str());
    std::abort();
  }
}

void Fail(const char* what) {
  std::fprintf(stderr, "krvn fuzz: property broken: %s\n", what);
  std::abort();
}

}  // namespace krvn::fuzz
