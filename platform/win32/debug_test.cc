/*
 * Checks formatted text, the length limit and the destinations of debug output. The formatting
 * tests compare whole strings, so padding, argument sizes and the order in which arguments are
 * consumed are tested together. The debug tests set and unset KRVN_DEBUG_LOG around their calls,
 * as it is read on each one.
 */
#include "platform/win32/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(WsprintfTest, FormatsAsThePlatformDoes) {
  WCHAR buffer[1100];
  // 32-bit 'l' values, as the filter's traces print them.
  wsprintfW(buffer, L"%lu %ld", static_cast<DWORD>(4000000000u), static_cast<LONG>(-5));
  EXPECT_EQ(std::wstring(buffer), L"4000000000 -5");
  wsprintfW(buffer, L"%08.8lx|%X|%5d|%-4d|", static_cast<DWORD>(0xBEEF), 0xABCu, 42, 7);
  EXPECT_EQ(std::wstring(buffer), L"0000beef|ABC|   42|7   |");
  wsprintfW(buffer, L"CLSID\\%ls [%s] %hs %c%%", L"{X}", L"wide", "narrow", L'Z');
  EXPECT_EQ(std::wstring(buffer), L"CLSID\\{X} [wide] narrow Z%");
  // The number does not fit in 32 bits, so a wrong argument size would show; ".3" cuts the string
  // that follows it.
  wsprintfW(buffer, L"%I64d %.3s", static_cast<LONGLONG>(-9000000000LL), L"abcdef");
  EXPECT_EQ(std::wstring(buffer), L"-9000000000 abc");
}

TEST(WsprintfTest, StopsAt1024Characters) {
  std::wstring big(2000, L'x');
  // Larger than the limit, so that text beyond it would show up as a wrong length and not overrun
  // the buffer.
  WCHAR buffer[2100];
  EXPECT_EQ(wsprintfW(buffer, L"%s", big.c_str()), 1023);
  EXPECT_EQ(wcslen(buffer), 1023u);
}

TEST(OutputDebugStringTest, AppendsToTheDebugLogFile) {
  char path[] = "/tmp/krvn-debug-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("KRVN_DEBUG_LOG", path, 1);
  OutputDebugStringW(L"first\n");
  // The accented letter must arrive as the two UTF-8 bytes C3 A9.
  OutputDebugStringW(L"zweite \u00e9\n");
  unsetenv("KRVN_DEBUG_LOG");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nzweite \xC3\xA9\n");
  std::remove(path);
}

// Nobody sees debug output unless asked for: a debugger on Windows, KRVN_DEBUG_LOG here.
TEST(OutputDebugStringTest, WritesToStandardErrorOnlyWhenTheLogIsADash) {
  unsetenv("KRVN_DEBUG_LOG");
  ::testing::internal::CaptureStderr();
  OutputDebugStringW(L"unseen\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  setenv("KRVN_DEBUG_LOG", "-", 1);
  ::testing::internal::CaptureStderr();
  OutputDebugStringW(L"seen\n");
  unsetenv("KRVN_DEBUG_LOG");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "seen\n");
}

}  // namespace
