/*
 * Runs the file calls against files in a temporary directory and checks them from both sides.
 * Names go in as wide strings through the fixture's Path, while links, pipes, modes and the
 * absence of a file are set up or checked with POSIX calls. Two tests point process-wide
 * environment variables at that directory and unset them at their end.
 */
#include "platform/win32/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win32/kernel.h"
#include "platform/win32/strings.h"
#include "tests/support/support.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  std::wstring Path(const char* name) const { return krvn::win32::FromUtf8(dir_ + "/" + name); }
  krvn::testing::TempDir temp_{"krvn_file_test"};
  // Built from temp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string dir_ = temp_.path();
};

TEST_F(FileTest, OpenAlwaysAppendsAfterReadingToTheEnd) {
  const std::wstring path = Path("w.txt");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  // The open succeeds and still sets a last error, which tells an existing file from a new one. It
  // has to be read before another call replaces it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  char buf[8];
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 3u);
  // End of file is a successful read of 0 bytes, not a failure.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // The two reads left the position at 3, so these bytes land after "abc" and the size becomes 3 +
  // 2 = 5.
  ASSERT_TRUE(WriteFile(h, "de", 2, &n, nullptr));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  CloseHandle(h);
  EXPECT_FALSE(CloseHandle(h));
}

TEST_F(FileTest, NoFollowRefusesALinkedFile) {
  // The link dangles on purpose: an open that followed it with OPEN_ALWAYS would create the
  // target, which the lstat below would then find.
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/link").c_str()), 0);
  const std::wstring link = Path("link");
  EXPECT_EQ(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
            INVALID_HANDLE_VALUE);
  struct stat st;
  EXPECT_NE(lstat((dir_ + "/target").c_str(), &st), 0) << "the link's target was created";
}

// A file name never names a pipe on the platform: a FIFO (or socket) found under one is refused
// for every access, as a directory is, and the open does not wait for the pipe's other end.
TEST_F(FileTest, APipeUnderAFileNameIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  const std::wstring pipe = Path("pipe");
  const struct {
    DWORD access, creation;
  } kCases[] = {
      {GENERIC_READ, OPEN_EXISTING},
      {GENERIC_WRITE, OPEN_EXISTING},
      {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
  };
  // Both ends held open by the test, so that an open that took the pipe would return at once
  // rather than wait for its other end.
  const int ends = open((dir_ + "/pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(ends, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.access) + " " + std::to_string(c.creation));
    HANDLE h = CreateFileW(pipe.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           c.creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  close(ends);
}

TEST_F(FileTest, MoveRefusesAnExistingNameAndDeleteFreesIt) {
  const std::wstring a = Path("a"), b = Path("b");
  for (const auto& p : {a, b}) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  // The refused move must leave both files in place, since the delete of b and the second move of
  // a depend on them.
  EXPECT_FALSE(MoveFileW(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(DeleteFileW(b.c_str()));
  EXPECT_TRUE(MoveFileW(a.c_str(), b.c_str()));
  EXPECT_EQ(GetFileAttributesW(a.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileTest, DevicePathsMapUnderTheDeviceRoot) {
  setenv("KRVN_DEVICE_ROOT", dir_.c_str(), 1);
  // Nothing exists under the root yet, so OPEN_EXISTING fails. The file is then made through its
  // ordinary path, and the same device name must reach it.
  EXPECT_EQ(CreateFileW(L"\\\\.\\KrvnDcoder", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  HANDLE h =
      CreateFileW(Path("KrvnDcoder").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(h);
  h = CreateFileW(L"\\\\.\\KrvnDcoder", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  unsetenv("KRVN_DEVICE_ROOT");
  EXPECT_EQ(krvn::win32::HostPath(L"C:\\Log\\x.txt"), "");
  EXPECT_EQ(krvn::win32::HostPath(L"a\\b/c"), "a/b/c");
}

TEST_F(FileTest, TempPathIsPrivateToTheUser) {
  setenv("TMPDIR", dir_.c_str(), 1);
  WCHAR buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[n - 1], L'/');
  struct stat st;
  ASSERT_EQ(lstat(krvn::win32::ToUtf8(buf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // n leaves out the terminator and the size needed includes it, hence n + 1. The short call must
  // also leave buf unchanged, because the path in it is used again below.
  EXPECT_EQ(GetTempPathW(2, buf), n + 1) << "a short buffer gets the size needed";
  // A name taken by a link is refused rather than used.
  const std::string mine = krvn::win32::ToUtf8(buf);
  std::system(("rm -rf " + mine).c_str());
  // The trailing separator is cut off, as a link cannot be created under a name that ends in one.
  ASSERT_EQ(symlink(dir_.c_str(), mine.substr(0, mine.size() - 1).c_str()), 0);
  EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 0u);
  unsetenv("TMPDIR");
}

}  // namespace
