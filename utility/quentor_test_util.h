// Shared fixture of Quentor's tests: a fresh emulated board per test, the process-wide state
// back at start, and the message boxes the pages raise recorded instead of shown.
#ifndef KRVN_UTILITY_QUENTOR_TEST_UTIL_H_
#define KRVN_UTILITY_QUENTOR_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/control.h"
#include "platform/mfc/model.h"  // the tests read the pages back from the window model
#include "tests/support/support.h"
#include "utility/device_access.h"
#include "utility/quentor.h"

namespace quentor_test {

struct Box {
  std::wstring text, caption;
  UINT type;
};

class RecordingBackend final : public krvn::mfc::WindowBackend {
 public:
  bool Interactive() const override { return false; }
  int MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) override {
    boxes.push_back({text, caption, type});
    return (type & MB_TYPEMASK) == MB_YESNO ? answer : IDOK;
  }
  INT_PTR RunModal(CPropertySheet&) override { return IDCANCEL; }
  std::vector<Box> boxes;
  int answer = IDYES;
};

// The journal lines of calls to `function`.
std::vector<std::string> Calls(const std::string& function);

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Loads profile lines over the built-in healthy board.
  void Profile(const std::string& text);
  RecordingBackend backend_;
  CWinApp app_{L"Quentor"};
};

}  // namespace quentor_test

#endif  // KRVN_UTILITY_QUENTOR_TEST_UTIL_H_
