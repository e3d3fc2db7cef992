/*
 * Gives tests scratch files and a registry setting that are undone on destruction, and two ways to
 * bound a wait. WaitUntil polls on the caller's thread and returns a failure, while HangWatchdog
 * has a second thread that aborts the process when a call opened by Enter outlasts its bound. That
 * thread and the callers share the call's name, start time and number under mu_.
 */
#include "tests/support/support.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace krvn::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                             std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a test that made a file unremovable has said so itself
  std::filesystem::remove_all(path_, ignored);
}

TempRegistry::TempRegistry(const std::string& dir) : path_(dir + "/registry.reg") {
  // A variable set to the empty string still counts as set. The value is copied because setenv may
  // invalidate the pointer.
  if (const char* before = std::getenv("KRVN_REGISTRY")) {
    had_before_ = true;
    before_ = before;
  }
  setenv("KRVN_REGISTRY", path_.c_str(), 1);
}

TempRegistry::~TempRegistry() {
  if (had_before_) {
    setenv("KRVN_REGISTRY", before_.c_str(), 1);
  } else {
    unsetenv("KRVN_REGISTRY");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds deadline, const std::string& what) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + deadline;
  // Short looks first, so a quick event costs little; then no busier than every 10 ms.
  auto pause = std::chrono::microseconds(100);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      // One last look: the condition may have come true during a sleep that ran past the deadline.
      if (condition()) break;
      return ::testing::AssertionFailure()
             << "waited " << deadline.count() << " ms for " << what << ", in vain";
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 100, 200, 400 us and so on to 6400, then stay at 10000.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

// thread_ is declared last, so the members Watch uses exist before it starts.
HangWatchdog::HangWatchdog(std::chrono::milliseconds bound, std::string context)
    : bound_(bound), context_(std::move(context)), thread_([this] { Watch(); }) {}

HangWatchdog::~HangWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Keeps the pointer, not a copy, so the text must live until Leave. A second Enter replaces the
// first call.
void HangWatchdog::Enter(const char* what) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    what_ = what;
    since_ = std::chrono::steady_clock::now();
    ++call_;
  }
  changed_.notify_all();
}

// Needs no notify: the watch wakes at the old deadline at the latest, finds what_ null and goes
// back to waiting.
void HangWatchdog::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  what_ = nullptr;
}

void HangWatchdog::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (what_ == nullptr) {
      changed_.wait(lock, [this] { return stop_ || what_ != nullptr; });
      continue;
    }
    // Tells this call from a later one that began before the watch woke, even under the same name.
    const uint64_t call = call_;
    const auto end = since_ + bound_;
    // Wakes when this call has ended (another began, or none is under way) or at its deadline.
    if (changed_.wait_until(lock, end, [&] { return stop_ || what_ == nullptr || call_ != call; }))
      continue;
    std::fprintf(stderr, "%s has not returned after %lld ms (%s)\n", what_,
                 static_cast<long long>(bound_.count()), context_.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace krvn::testing
