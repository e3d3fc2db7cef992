#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/krvn-reg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/registry.reg";
    setenv("KRVN_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KRVN_REGISTRY");
    std::system(("rm -rf " + dir_).c_str());
  }

  static void SetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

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

  std::string dir_;
  std::string path_;
};

TEST_F(RegistryTest, ValuesWrittenByOneProcessAreReadByAnother) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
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
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  DWORD value = 0;
  EXPECT_EQ(
      GetDword(HKEY_LOCAL_MACHINE, L"software\\KORVANE\\Lumora\\82114", L"filterdebug", &value),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 0x0Fu);

  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(k, L"", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::wstring text(size / sizeof(WCHAR), L'\0');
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
  EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Lumora\\82114]\n"
                      "\"FilterDebug\"=dword:0000000f\n"
                      "@=\"KRVN HD Decoder\"\n"
                      "\"Blob\"=hex:02,00,ff\n"),
            std::string::npos)
      << file;
}

TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  constexpr int kValues = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kValues; ++i) {
        const std::wstring name = L"v" + std::to_wstring(c) + L"_" + std::to_wstring(i);
        HKEY k;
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
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_SUCCESS);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(path_).find("{A}"), std::string::npos);
  DWORD v = 0;
  EXPECT_EQ(GetDword(HKEY_CLASSES_ROOT, L"CLSID\\{B}", L"z", &v), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{B}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{B}"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumeratesSubkeysAndValues) {
  SetDword(HKEY_LOCAL_MACHINE, L"Root\\Beta", L"b", 2);
  SetDword(HKEY_LOCAL_MACHINE, L"Root\\Alpha", L"a", 1);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Root", 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR name[64];
  DWORD chars = 64;
  ASSERT_EQ(RegEnumKeyExW(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, L"Alpha");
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

TEST_F(RegistryTest, ReadsFilesWrittenByTheRegistryEditorAndNeverOverwritesABrokenOne) {
  {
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
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &created, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(ReadFile(path_), broken);
}

}  // namespace
