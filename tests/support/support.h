// What every test binary shares: a temporary directory and registry of its own, file reading,
// and the one bounded wait. A test never waits without a deadline: a condition that does not
// come true in time fails the test with what was awaited, and a call that does not return ends
// the process with what was called, instead of hanging until ctest's time limit.
#ifndef KRVN_TESTS_SUPPORT_SUPPORT_H_
#define KRVN_TESTS_SUPPORT_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krvn::testing {

// A fresh directory of its own under /tmp ("/tmp/PREFIX-XXXXXX"), removed with everything in it
// when the object goes. Throws when the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "krvn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The registry of the platform layer, a file "registry.reg" in `dir`, for as long as the
// object lives: KRVN_REGISTRY names it, and names what it named before (or nothing) afterwards.
class TempRegistry {
 public:
  explicit TempRegistry(const std::string& dir);
  ~TempRegistry();
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool had_before_ = false;
  std::string before_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);

// Long enough for the slowest sanitizer build on a loaded machine, short enough to end well
// inside a test's time limit: a condition not met by then never will be.
inline constexpr std::chrono::milliseconds kWaitDeadline{30000};

// Waits until `condition` holds, looking again every millisecond or so. Fails (with `what`,
// the thing awaited, and how long was waited) when it still does not hold at the deadline:
//   ASSERT_TRUE(WaitUntil([&] { return Ready(); }, kWaitDeadline, "the first picture"));
[[nodiscard]] ::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                                   std::chrono::milliseconds deadline,
                                                   const std::string& what);

// For calls that may hang on the test's own thread, where no assertion can end them: a call
// made between Enter and Leave that has not returned within `bound` ends the process, naming
// the call and `context` (what repeats the run).
class HangWatchdog {
 public:
  HangWatchdog(std::chrono::milliseconds bound, std::string context);
  ~HangWatchdog();
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  void Enter(const char* what);
  void Leave();

 private:
  void Watch();

  const std::chrono::milliseconds bound_;
  const std::string context_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  const char* what_ = nullptr;  // the call under way; null between calls
  uint64_t call_ = 0;           // counts calls, so that the watch sees a new one begin
  std::chrono::steady_clock::time_point since_;
  std::thread thread_;
};

}  // namespace krvn::testing

#endif  // KRVN_TESTS_SUPPORT_SUPPORT_H_
