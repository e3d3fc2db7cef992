/*
 * Sets up the state the board tests run in, at two levels. A gtest environment, registered during
 * static initialization, makes one temporary tree for the whole run and points environment
 * variables into it. Within that, BoardTest resets the board and the device globals and installs
 * its recording backend around each test.
 */
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "utility/quentor_test_util.h"

namespace quentor_test {

std::vector<std::string> Calls(const std::string& function) {
  std::vector<std::string> out;
  for (const auto& line : krvn::emu::Journal()) {
    // The parenthesis ends the name, so `Open` matches `Open(1)` but not `OpenEx(1)`.
    if (line.rfind(function + "(", 0) == 0) out.push_back(line);
  }
  return out;
}

void BoardTest::SetUp() {
  krvn::emu::ResetBoard();
  g_hDevice = 0;
  g_dwDeviceId = g_dwHwSecond = g_dwHwThird = 0;
  g_pMainSheet = nullptr;
  g_pDiagnosticsPage = nullptr;
  g_pInformationPage = nullptr;
  g_pMonitorPage = nullptr;
  krvn::mfc::SetBackend(&backend_);
  RegisterQuentorDialogs();
}

void BoardTest::TearDown() {
  CloseDevice();
  // backend_ is destroyed with the fixture, so the pointer to it must be withdrawn here.
  krvn::mfc::SetBackend(nullptr);
  krvn::mfc::DispatchPostedMessages();
}

void BoardTest::Profile(const std::string& text) {
  std::string error;
  // A fatal failure returns from this function only; the calling test goes on.
  ASSERT_TRUE(krvn::emu::LoadProfile(text, &error)) << error;
}

namespace {

// Every test binary run gets its own board directory, temporary directory, device tree and
// registry, so parallel test runs and other users of the emulated board do not meet.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<krvn::testing::TempDir>("quentor_test");
    const std::string& root_ = temp_->path();
    setenv("KRVN_BOARD_DIR", (root_ + "/board").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("KRVN_SYSFS_ROOT", (root_ + "/sys").c_str(), 1);
    setenv("KRVN_DEVICE_ROOT", (root_ + "/dev").c_str(), 1);
    registry_ = std::make_unique<krvn::testing::TempRegistry>(root_);
    for (const char* dir : {"/board", "/tmp", "/sys", "/dev"}) {
      mkdir((root_ + dir).c_str(), 0700);
    }
    unsetenv("KRVN_BOARD");
    unsetenv("KRVN_BOARD_JOURNAL");
  }
  void TearDown() override {
    // The registry was built on the directory's path, so it goes first.
    registry_.reset();
    temp_.reset();
  }

 private:
  std::unique_ptr<krvn::testing::TempDir> temp_;
  std::unique_ptr<krvn::testing::TempRegistry> registry_;
};

// gtest takes ownership of the registered object and deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());

}  // namespace
}  // namespace quentor_test
