// What every fuzz target shares: a private directory for the files a target writes (the input
// as a file, the registry, the board's lock), set up once per process, and the environment that
// points the platform and the emulated board at it.
#ifndef KRVN_FUZZ_FUZZ_SUPPORT_H_
#define KRVN_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace krvn::fuzz {

// The process's own directory (in memory where the machine has /dev/shm), ending without a
// separator; made on the first call, removed when the process ends. KRVN_REGISTRY,
// KRVN_BOARD_DIR and KRVN_DEBUG_LOG (to /dev/null) point into it from then on.
const std::string& PrivateDir();

// Writes `size` bytes to `path`, replacing the file; aborts when it cannot (the target would
// test nothing).
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Stops the process with a message on standard error: a broken property of the code under test,
// which libFuzzer records as a finding with the input that caused it.
[[noreturn]] void Fail(const char* what);

}  // namespace krvn::fuzz

// Checks a property of the code under test in a fuzz target (never compiled out).
#define KRVN_FUZZ_CHECK(condition)                                                               \
  do {                                                                                           \
    if (!(condition)) ::krvn::fuzz::Fail(__FILE__ ":" KRVN_FUZZ_LINE(__LINE__) ": " #condition); \
  } while (0)
#define KRVN_FUZZ_LINE(line) KRVN_FUZZ_STRING(line)
#define KRVN_FUZZ_STRING(text) #text

#endif  // KRVN_FUZZ_FUZZ_SUPPORT_H_
