// The shared test support: a wait ends at its deadline with what was awaited, a hung call ends
// the process with its name, and temporary directories and registries leave nothing behind.
#include "tests/support/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace krvn::testing {
namespace {

TEST(WaitUntilTest, FailsAtTheDeadlineNamingWhatWasAwaited) {
  const auto start = std::chrono::steady_clock::now();
  const ::testing::AssertionResult result =
      WaitUntil([] { return false; }, std::chrono::milliseconds(50), "the moon");
  EXPECT_FALSE(result);
  EXPECT_THAT(result.message(), ::testing::HasSubstr("waited 50 ms for the moon"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WaitUntilTest, ReturnsOnceTheConditionHoldsOnAnotherThread) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, kWaitDeadline, "the flag"));
  setter.join();
}

TEST(HangWatchdogDeathTest, EndsTheProcessNamingTheCallThatDidNotReturn) {
  EXPECT_DEATH(
      {
        HangWatchdog watchdog(std::chrono::milliseconds(50), "seed 7");
        watchdog.Enter("Stop");
        // A call that does not return in time; a watchdog that misses it lets this end.
        (void)WaitUntil([] { return false; }, std::chrono::seconds(10), "the watchdog");
      },
      "Stop has not returned after 50 ms \\(seed 7\\)");
}

TEST(TempDirTest, IsPrivateAndGoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("krvn-support-test");
    path = dir.path();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(dir.File("a/b"));
    std::ofstream(dir.File("a/b/c")) << "x";
    EXPECT_EQ(ReadFile(dir.File("a/b/c")), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempRegistryTest, NamesItsFileForItsLifetimeAndThenTheOneBefore) {
  TempDir dir;
  for (const char* before : {static_cast<const char*>(nullptr), "/elsewhere/registry.reg"}) {
    if (before != nullptr) {
      setenv("KRVN_REGISTRY", before, 1);
    } else {
      unsetenv("KRVN_REGISTRY");
    }
    {
      TempRegistry registry(dir.path());
      EXPECT_EQ(registry.path(), dir.File("registry.reg"));
      ASSERT_NE(std::getenv("KRVN_REGISTRY"), nullptr);
      EXPECT_EQ(std::getenv("KRVN_REGISTRY"), registry.path());
    }
    const char* after = std::getenv("KRVN_REGISTRY");
    EXPECT_EQ(after == nullptr ? std::string("unset") : after,
              before == nullptr ? std::string("unset") : before);
  }
  unsetenv("KRVN_REGISTRY");
}

}  // namespace
}  // namespace krvn::testing
