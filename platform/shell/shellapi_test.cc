/*
 * Runs both shell entry points against real files, pipes and a scripted opener in a temporary
 * directory. The stream tests check content, refusals and that a failed open leaves a null
 * pointer. The opener test steers its script through two pipes, one to release it and one to hear
 * back, so that the order of events is fixed without sleeping.
 */
#include "platform/shell/shellapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/strings.h"
#include "tests/support/support.h"

namespace {

class ShellTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process and would otherwise reach the next test.
  void TearDown() override { unsetenv("KRVN_SHELL_OPEN"); }
  // Must stay declared before `dir_`, which is initialized from it.
  krvn::testing::TempDir temp_{"krvn_shell"};
  const std::string dir_ = temp_.path();
};

TEST_F(ShellTest, StreamReadsTheFileAndRefusesWrites) {
  std::ofstream(dir_ + "/f.xml") << "hello";
  IStream* stream = nullptr;
  ASSERT_EQ(
      SHCreateStreamOnFileW(krvn::win32::FromUtf8(dir_ + "/f.xml").c_str(), STGM_READ, &stream),
      S_OK);
  char buf[16] = {};
  ULONG n = 0;
  // Five bytes for a buffer of 16 is a short read, hence S_FALSE and not S_OK.
  EXPECT_EQ(stream->Read(buf, sizeof buf, &n), S_FALSE);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_TRUE(FAILED(stream->Write("x", 1, &n)));
  stream->Release();
  EXPECT_TRUE(FAILED(
      SHCreateStreamOnFileW(krvn::win32::FromUtf8(dir_ + "/none").c_str(), STGM_READ, &stream)));
  // The pointer still held the released stream before the failed call, so this shows that the call
  // clears it.
  EXPECT_EQ(stream, nullptr);
}

// A pipe would block the opener until some writer came, a device might never end: only regular
// files give a stream.
TEST_F(ShellTest, StreamRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir_ + "/fifo", dir_, std::string("/dev/zero")}) {
    IStream* stream = nullptr;
    EXPECT_EQ(SHCreateStreamOnFileW(krvn::win32::FromUtf8(path).c_str(), STGM_READ, &stream),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        << path;
    EXPECT_EQ(stream, nullptr);
  }
}

// The opener is started and left to run, as a viewer is: it waits here until the test, after
// ShellExecuteW has returned, lets it go on and say what it was given.
TEST_F(ShellTest, OpenHandsTheFileToTheOpenerAsOneArgumentAndDoesNotWaitForIt) {
  const std::string opener = dir_ + "/opener", go = dir_ + "/go", opened = dir_ + "/opened";
  // The script blocks on this pipe. If ShellExecuteW waited for its child, nobody would write
  // "go", and the script would give up after 60 seconds.
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(opened.c_str(), 0600), 0);
  std::ofstream(opener) << "#!/bin/sh\ntimeout 60 cat " << go << " >/dev/null || exit 1\n"
                        << "printf '%s' \"$1\" > " << opened << "\n";
  std::system(("chmod +x " + opener).c_str());
  setenv("KRVN_SHELL_OPEN", opener.c_str(), 1);
  // The space and the semicolon would split the name if a shell ever parsed it.
  const std::string file = dir_ + "/my log; rm -rf x.txt";
  std::ofstream(file) << "log";
  const std::wstring wide = krvn::win32::FromUtf8(file);
  ASSERT_GT(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, L"", SW_SHOW)),
            32);
  // Opening a pipe for writing waits until the script's cat has it open for reading.
  std::ofstream(go) << "go";
  std::stringstream given;
  given << std::ifstream(opened).rdbuf();
  EXPECT_EQ(given.str(), file);
  EXPECT_EQ(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, L"print", wide.c_str(), nullptr, L"", SW_SHOW)),
            SE_ERR_NOASSOC);
  setenv("KRVN_SHELL_OPEN", "/nonexistent/opener", 1);
  EXPECT_LE(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, L"", SW_SHOW)),
            32);
}

}  // namespace
