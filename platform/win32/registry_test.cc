/*
 * Tests the Reg* calls against a real registry file in a temporary directory, checking both what
 * the calls return and the text left in the file. A fixture supplies the file's path and short
 * helpers for DWORD values; tests either make changes through the API and read them back, or write
 * a file by hand and see how the calls take it. Work that must happen in another process runs in
 * forked children, which report by exit code or through a pipe because a failed expectation there
 * would not reach the parent. Several tests make an unrelated change on purpose, since that forces
 * old data through a full parse and rewrite.
 */
#include "platform/win32/registry.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/support.h"

namespace {

using krvn::testing::ReadFile;

// The members initialise in the order they are declared, and each one uses the one before it:
// directory, its path, the registry in it, the file's path. Reordering them would read a member
// before it is constructed. Destruction runs in reverse, so the registry helper goes before the
// directory it uses.
class RegistryTest : public ::testing::Test {
 protected:
  // Creates the key if needed, then sets the value. The assertions return only from this helper,
  // so after a failure the calling test still goes on to its next statement.
  static void SetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // Returns the status instead of asserting, so that a test can expect a particular error code. A
  // value that exists with another type comes back as ERROR_INVALID_DATA. When the key does not
  // open, *value keeps what the caller put there, which is why callers preset it.
  static LSTATUS GetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD* value) {
    HKEY k;
    LSTATUS status = RegOpenKeyExW(root, key, 0, KEY_READ, &k);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0, size = 4;
    status = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(k);
    if (status == ERROR_SUCCESS && type != REG_DWORD) return ERROR_INVALID_DATA;
    return status;
  }

  krvn::testing::TempDir temp_{"krvn-reg"};
  const std::string dir_ = temp_.path();
  krvn::testing::TempRegistry registry_{dir_};
  const std::string path_ = registry_.path();
};

TEST_F(RegistryTest, ValuesWrittenByOneProcessAreReadByAnother) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses plain conditions rather than assertions: each step runs only if the ones before
  // it succeeded, and the exit code carries the result.
  if (child == 0) {
    HKEY k;
    DWORD value = 0x0F;
    const wchar_t text[] = L"KRVN HD Decoder";
    const BYTE bytes[] = {0x02, 0x00, 0xFF};
    bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS;
    ok = ok && RegSetValueExW(k, L"FilterDebug", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), 4) == ERROR_SUCCESS;
    ok = ok && RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                              sizeof(text)) == ERROR_SUCCESS;
    ok = ok && RegSetValueExW(k, L"Blob", 0, REG_BINARY, bytes, 3) == ERROR_SUCCESS;
    // _exit leaves without running destructors or exit handlers, so the child neither tears down
    // its copy of the fixture nor goes on to run the remaining tests.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  DWORD value = 0;
  // The key and value names differ in case from those written, so this also checks that lookup
  // ignores case.
  EXPECT_EQ(
      GetDword(HKEY_LOCAL_MACHINE, L"software\\KORVANE\\Lumora\\82114", L"filterdebug", &value),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 0x0Fu);

  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks for the type and size only. The value was written with a null name
  // and is read with an empty one; both mean the key's default value.
  ASSERT_EQ(RegQueryValueExW(k, L"", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The size is in bytes and includes the stored terminator: 15 characters and a NUL make 16
  // WCHARs.
  std::wstring text(size / sizeof(WCHAR), L'\0');
  // Four bytes cannot hold the string, so the call must fail and put the full size needed into the
  // same variable.
  DWORD small = 4;
  EXPECT_EQ(
      RegQueryValueExW(k, L"", nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &small),
      ERROR_MORE_DATA);
  EXPECT_EQ(small, size);
  ASSERT_EQ(RegQueryValueExW(k, L"", nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text.c_str(), L"KRVN HD Decoder");
  EXPECT_EQ(RegQueryValueExW(k, L"Missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // Opened for reading only: the platform refuses a write through this handle.
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(k, L"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(k);

  const std::string file = ReadFile(path_);
  EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n\n", 0), 0u);
  // The file keeps the spelling used at creation, not that of the later lookup, and lists values
  // in the order they were set. A DWORD takes eight hex digits, so 0x0F becomes 0000000f, and the
  // default value is written as @.
  EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Lumora\\82114]\n"
                      "\"FilterDebug\"=dword:0000000f\n"
                      "@=\"KRVN HD Decoder\"\n"
                      "\"Blob\"=hex:02,00,ff\n"),
            std::string::npos)
      << file;
}

// Setting one value rewrites the whole file, so a writer working from a stale copy would erase
// what the other had just added. With 40 values from each of two processes, such a loss would show
// as a missing name below.
TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  constexpr int kValues = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other and test no contention.
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kValues; ++i) {
        const std::wstring name = L"v" + std::to_wstring(c) + L"_" + std::to_wstring(i);
        HKEY k;
        // The key is created anew on each pass, so the children also race to create it; whichever
        // comes second must simply open it.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Race", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr) != ERROR_SUCCESS)
          _exit(1);
        DWORD v = static_cast<DWORD>(i);
        if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
            ERROR_SUCCESS)
          _exit(1);
        RegCloseKey(k);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kValues; ++i) {
      const std::wstring name = L"v" + std::to_wstring(c) + L"_" + std::to_wstring(i);
      // 999 lies outside the written range 0 to 39, so it cannot pass for a value that was read.
      DWORD v = 999;
      ASSERT_EQ(GetDword(HKEY_CURRENT_USER, L"Software\\Race", name.c_str(), &v), ERROR_SUCCESS)
          << c << " " << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

TEST_F(RegistryTest, DeleteTreeLeavesNoKeyBehindAndDeleteKeyRefusesAParent) {
  SetDword(HKEY_CLASSES_ROOT, L"CLSID\\{A}\\InprocServer32", L"x", 1);
  SetDword(HKEY_CLASSES_ROOT, L"CLSID\\{A}\\Other\\Deep", L"y", 2);
  SetDword(HKEY_CLASSES_ROOT, L"CLSID\\{B}", L"z", 3);
  // {A} still has the subkeys InprocServer32 and Other, so the plain delete must refuse it and
  // leave the tree for the next call.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_SUCCESS);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // Searching the raw text also catches a section left for a deeper key, such as {A}\Other\Deep,
  // which opening {A} alone might not reveal.
  EXPECT_EQ(ReadFile(path_).find("{A}"), std::string::npos);
  DWORD v = 0;
  EXPECT_EQ(GetDword(HKEY_CLASSES_ROOT, L"CLSID\\{B}", L"z", &v), ERROR_SUCCESS);
  // {B} holds a value but no subkeys, and values do not block a plain delete. Deleting it again as
  // a tree then reports that it is gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{B}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{B}"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumeratesSubkeysAndValues) {
  // Beta is created before Alpha, yet Alpha is expected at index 0: enumeration follows name
  // order, not creation order.
  SetDword(HKEY_LOCAL_MACHINE, L"Root\\Beta", L"b", 2);
  SetDword(HKEY_LOCAL_MACHINE, L"Root\\Alpha", L"a", 1);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Root", 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR name[64];
  DWORD chars = 64;
  ASSERT_EQ(RegEnumKeyExW(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"Alpha");
  // The count is the buffer's capacity on the way in and the name's length on the way out, so it
  // must be reset before each call; left at 5 after "Alpha", it would claim a much smaller buffer.
  chars = 64;
  ASSERT_EQ(RegEnumKeyExW(k, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"Beta");
  chars = 64;
  EXPECT_EQ(RegEnumKeyExW(k, 2, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  // A handle to a key deleted meanwhile reports it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Root\\Alpha", 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Root"), ERROR_SUCCESS);
  DWORD v, size = 4;
  EXPECT_EQ(RegQueryValueExW(k, L"a", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_KEY_DELETED);
  RegCloseKey(k);
}

// Every change rewrites the whole file: a string value keeps its bytes exactly, with or without
// a terminating NUL, and with NULs inside.
TEST_F(RegistryTest, StringsKeepTheirBytesThroughTheRewriteOfAChange) {
  // The lengths are given explicitly because construction from a bare literal would stop at the
  // first NUL. The cases are a terminated string, one with no terminator, one with a NUL inside,
  // and an empty one. U+0100 is a nonzero character whose low byte is zero, which a bytewise
  // search for the end could mistake.
  const std::wstring kCases[] = {std::wstring(L"text\0", 5), std::wstring(L"A\u0100", 2),
                                 std::wstring(L"a\0b\0", 4), std::wstring()};
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"S", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::wstring name = L"v" + std::to_wstring(i);
    const auto* bytes = reinterpret_cast<const BYTE*>(kCases[i].data());
    const DWORD size = static_cast<DWORD>(kCases[i].size() * sizeof(WCHAR));
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_SZ, bytes, size), ERROR_SUCCESS);
  }
  SetDword(HKEY_LOCAL_MACHINE, L"Other", L"x", 1);  // one more rewrite of every value
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::wstring name = L"v" + std::to_wstring(i);
    BYTE read[64];
    DWORD type = 0, size = sizeof(read);
    ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, &type, read, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // The string is built from the returned size, so embedded and trailing NULs take part in the
    // comparison; a C string comparison would ignore them.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(read), size / sizeof(WCHAR)), kCases[i])
        << "value " << i;
  }
  RegCloseKey(k);
}

// A key whose name in the file is not UTF-8 (a lead byte beyond the Unicode range, a point past
// U+10FFFF, a surrogate, an overlong form) is read under a name that the rewrite of a change
// writes back as it was read.
TEST_F(RegistryTest, NamesThatAreNotUtf8KeepTheNameTheyWereReadWith) {
  // The second name decodes to 0x110000, one past the limit, and the third to the surrogate
  // 0xD800. The last two are overlong spellings of 0x61 and 0x2F. Each name starts with a
  // different letter, so they stay distinct however the bad bytes are read.
  const char* const kNames[] = {"a\xF5\xBC\xBC\xBC", "b\xF4\x90\x80\x80", "c\xED\xA0\x80",
                                "d\xC1\xA1", "e\xE0\x80\xAF"};
  std::string file = "Windows Registry Editor Version 5.00\n";
  for (const char* name : kNames) file += std::string("[HKEY_LOCAL_MACHINE\\K\\") + name + "]\n";
  { std::ofstream(path_, std::ios::binary) << file; }
  // Lists the subkeys of K until a call does not succeed, taking each name's length from the
  // returned count.
  auto names = [] {
    std::vector<std::wstring> found;
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, KEY_READ, &k), ERROR_SUCCESS);
    WCHAR name[64];
    DWORD chars = 64;
    for (DWORD i = 0;
         RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, chars = 64)
      found.emplace_back(name, chars);
    RegCloseKey(k);
    return found;
  };
  const std::vector<std::wstring> read = names();
  // Without this check, two empty or equally shortened lists would compare equal below. The test
  // fixes no particular spelling for the bad names, only that all are listed and stay the same.
  ASSERT_EQ(read.size(), std::size(kNames));
  SetDword(HKEY_LOCAL_MACHINE, L"Other", L"x", 1);  // rewrites the file
  EXPECT_EQ(names(), read);
}

// A value a file gives a root key itself ([HKEY_LOCAL_MACHINE] with a default value) is read
// and kept through the rewrite of a change.
TEST_F(RegistryTest, ARootKeysOwnValueIsKeptThroughTheRewriteOfAChange) {
  {
    std::ofstream(path_, std::ios::binary)
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n@=\"KRVN HD Decoder\"\n";
  }
  // Queries the predefined root handle directly, without opening it. A failure is returned as
  // text, "status" and the code, so that a mismatch prints the reason instead of an empty string.
  auto read = [] {
    WCHAR text[32] = {};
    DWORD size = sizeof(text);
    const LSTATUS status = RegQueryValueExW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(text), &size);
    return status == ERROR_SUCCESS ? std::wstring(text) : L"status " + std::to_wstring(status);
  };
  EXPECT_EQ(read(), L"KRVN HD Decoder");
  SetDword(HKEY_CURRENT_USER, L"Other", L"x", 1);  // rewrites the file
  EXPECT_EQ(read(), L"KRVN HD Decoder");
}

TEST_F(RegistryTest, ReadsFilesWrittenByTheRegistryEditorAndNeverOverwritesABrokenOne) {
  {
    // The inner scope closes the stream, so the whole text is on disk before the first registry
    // call reads it.
    std::ofstream out(path_, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Lumora\\82114]\r\n"
           "\"ProcOutTimeOut\"=dword:000001f4\r\n"
           "\"Long\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,"
           "\\\r\n"
           "  18,19\r\n"
           "\"Path\"=\"C:\\\\Program Files\\\\x \\\"q\\\"\"\r\n";
  }
  DWORD v = 0;
  ASSERT_EQ(
      GetDword(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", L"ProcOutTimeOut", &v),
      ERROR_SUCCESS);
  EXPECT_EQ(v, 500u);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  BYTE bytes[64];
  DWORD size = sizeof(bytes);
  ASSERT_EQ(RegQueryValueExW(k, L"Long", nullptr, nullptr, bytes, &size), ERROR_SUCCESS);
  // The first line of the value holds 01 to 17 in hex, which is 23 bytes, and the continued line
  // adds 18 and 19, so 25 bytes prove that the backslash, line break and indent were skipped.
  EXPECT_EQ(size, 25u);
  EXPECT_EQ(bytes[24], 0x19);
  WCHAR text[64];
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(k, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, L"C:\\Program Files\\x \"q\"");
  RegCloseKey(k);

  const std::string broken =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:zz\n";
  { std::ofstream(path_, std::ios::binary) << broken; }
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, L"A", L"v", &v), ERROR_BADDB);
  HKEY created;
  // B has nothing to do with the damaged value under A, but a change needs the whole file parsed,
  // so it must fail too rather than write back only what was understood.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &created, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(ReadFile(path_), broken);
}

// A registry file that cannot be used fails the calls with a code and names the file (and the
// line of a damaged one) in RegistryProblem(), and is never replaced. Each case runs in a child
// process of the given user: the test's own, or nobody when the test runs as root and the
// registry is an administrator's.
constexpr uid_t kNobody = 65534;
// Not a valid user id, so it can stand for "do not switch user".
constexpr uid_t kSelf = static_cast<uid_t>(-1);

// The codes start at -1, which no case expects, so a child that dies before reporting cannot look
// like a pass.
struct Outcome {
  LSTATUS read = -1, write = -1;
  std::string read_problem, write_problem;
};

// Reads a value and creates a key, as user `uid`, and reports the results.
Outcome ReadAndWriteAs(uid_t uid) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The groups must be dropped before the user: once setuid has given up root, the process may
    // no longer change them. Exit code 126 makes the parent's exit check fail.
    if (uid != kSelf && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    HKEY k = nullptr;
    LSTATUS read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane", 0, KEY_READ, &k);
    // Must be taken before the next registry call, because the text describes only the latest one.
    const std::string read_problem = krvn::win32::RegistryProblem();
    if (read == ERROR_SUCCESS) {
      DWORD v = 0, size = 4;
      read = RegQueryValueExW(k, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
      // 7 is the value stored in the well-formed test file, so success here means that the right
      // data came back, not merely some data.
      if (read == ERROR_SUCCESS && v != 7) read = ERROR_INVALID_DATA;
      RegCloseKey(k);
    }
    const LSTATUS write = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\New", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &k, nullptr);
    // Four lines in a fixed order: read code, read problem, write code, write problem. An empty
    // problem still takes up its line, and the format relies on the messages holding no line
    // break.
    const std::string text = std::to_string(read) + "\n" + read_problem + "\n" +
                             std::to_string(write) + "\n" + krvn::win32::RegistryProblem() + "\n";
    _exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // The parent must close its own copy of the write end, or the loop below would never see end of
  // file.
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
  close(out[0]);
  int ws = 0;
  // The wait comes after the pipe is drained; a child with more output than the pipe can hold
  // would otherwise block while the parent waited for it.
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  std::istringstream lines(text);
  Outcome o;
  std::string line;
  if (std::getline(lines, line)) o.read = std::stol(line);
  std::getline(lines, o.read_problem);
  if (std::getline(lines, line)) o.write = std::stol(line);
  std::getline(lines, o.write_problem);
  return o;
}

TEST_F(RegistryTest, AFileThatCannotBeUsedIsNamedAndLeftAsItIs) {
  using namespace std::string_literals;
  const std::string kGood =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane]\n"
      "\"v\"=dword:00000007\n";
  struct Case {
    const char* name;
    uid_t user;
    std::function<void(const std::string& path)> make;
    LSTATUS read, write;
    std::string problem;  // after the file's path; the same for both calls when read fails
  };
  // Returns a function that writes the content and sets the mode. Both are captured by value
  // because the returned function outlives this call. The explicit chmod gives the exact mode,
  // whatever the umask.
  auto text = [](std::string content, mode_t mode = 0644) {
    return [content, mode](const std::string& path) {
      std::ofstream(path, std::ios::binary) << content;
      chmod(path.c_str(), mode);
    };
  };
  const Case kCases[] = {
      {"damaged value", kSelf,
       text("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n"
            "\"Long\"=hex:01,02,\\\n  03,04\n\"v\"=dword:zz\n"),
       ERROR_BADDB, ERROR_BADDB, ": line 6: bad value data 'dword:zz'"},
      // A value type beyond 32 bits, in a line a tool or a damaged disk could write.
      {"value type too large", kSelf, text(kGood + "\"w\"=hex(100000000):41,00\n"), ERROR_BADDB,
       ERROR_BADDB, ": line 5: bad value data 'hex(100000000):41,00'"},
      {"not a registry file", kSelf, text("hello\n"), ERROR_BADDB, ERROR_BADDB,
       ": line 1: not a registry file"},
      // Names are NUL-terminated in every call: a key or value named with a NUL could be listed
      // but never reached.
      {"NUL in a key name", kSelf, text(kGood + "[HKEY_LOCAL_MACHINE\\Software\\K\0x]\n"s),
       ERROR_BADDB, ERROR_BADDB, ": line 5: a NUL character in a key name"},
      {"NUL in a value name", kSelf, text(kGood + "\"w\0x\"=dword:00000001\n"s), ERROR_BADDB,
       ERROR_BADDB, ": line 5: a NUL character in a value name"},
      {"a directory", kSelf, [](const std::string& path) { mkdir(path.c_str(), 0700); },
       ERROR_CANTREAD, ERROR_CANTREAD, std::string(": ") + std::strerror(EISDIR)},
      {"read-only file", kSelf, text(kGood, 0444), ERROR_SUCCESS, ERROR_ACCESS_DENIED,
       " is read-only"},
      {"lock file not writable", kSelf,
       [&](const std::string& path) {
         text(kGood)(path);
         std::ofstream(path + ".lock");
         // The lock file can still be read, and that has to be enough for a change as well: both
         // calls are expected to succeed.
         chmod((path + ".lock").c_str(), 0444);
       },
       ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {"an administrator's registry", kNobody,
       [&](const std::string& path) {
         text(kGood)(path);
         std::ofstream(path + ".lock");
         // The other user cannot open the lock at all. Reading must go on without it, while a
         // change must fail and name the lock file rather than the registry file.
         chmod((path + ".lock").c_str(), 0600);
         // Lets the other user enter the directory but not create files in it.
         chmod(dir_.c_str(), 0755);
       },
       ERROR_SUCCESS, ERROR_ACCESS_DENIED, ".lock: Permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.user == kNobody && geteuid() != 0) continue;  // needs another user
    // Also removes the lock file and anything else beside the registry file with the same prefix.
    // The recursion is for the directory case, and a read-only file left in place could stop the
    // next case from writing its own.
    std::system(("rm -rf " + path_ + "*").c_str());
    c.make(path_);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? ReadFile(path_) : "";
    const Outcome o = ReadAndWriteAs(c.user);
    EXPECT_EQ(o.read, c.read);
    EXPECT_EQ(o.write, c.write);
    // Picks the message of the first call expected to fail. If both should succeed, the write's
    // message must be empty.
    const std::string& problem = c.read != ERROR_SUCCESS ? o.read_problem : o.write_problem;
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Only the start is compared, so any advice that follows the cause may be worded freely.
      EXPECT_THAT(problem, ::testing::StartsWith("registry file " + path_ + c.problem));
    }
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // Checked after successful writes too: the new version of the file must keep the permissions
    // of the one it replaces.
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode) && c.write != ERROR_SUCCESS) {
      EXPECT_EQ(ReadFile(path_), content);  // never replaced
    }
  }
}

}  // namespace
