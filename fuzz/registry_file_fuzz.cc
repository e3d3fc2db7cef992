// The registry file: arbitrary bytes as the file KRVN_REGISTRY names, read through the Reg*
// calls as the filter and the tools read it (the filter's settings, then every key and value),
// then changed by one RegSetValueExW.
//
// Properties: a file that does not parse fails every call with ERROR_BADDB, says which line
// in RegistryProblem(), and is left exactly as it was, also by a change; a file that parses
// keeps every key and value it had through the rewrite that a change makes, and gains just the
// change. Value buffers are exactly as long as the calls say.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/windows.h"

namespace {

// Keys and values a walk lists at most; a file with more is still read, but not compared.
constexpr int kMaxEntries = 12;

struct ValueData {
  DWORD type;
  std::vector<BYTE> bytes;
  bool operator==(const ValueData& other) const {
    return type == other.type && bytes == other.bytes;
  }
};
// Every key by its path (names as enumerated), with its values by name.
using Tree = std::map<std::wstring, std::map<std::wstring, ValueData>>;

struct Walk {
  Tree tree;
  int entries = 0;
  LSTATUS failure = ERROR_SUCCESS;  // the first unexpected status
};

void Note(Walk& walk, LSTATUS status) {
  if (walk.failure == ERROR_SUCCESS) walk.failure = status;
}

void WalkKey(HKEY key, const std::wstring& path, int depth, Walk& walk) {
  auto& values = walk.tree[path];
  for (DWORD i = 0; walk.entries < kMaxEntries; ++i, ++walk.entries) {
    WCHAR name[512];
    DWORD chars = 512, type = 0, bytes = 0;
    LSTATUS status = RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &bytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;  // a name longer than the buffer
    if (status != ERROR_SUCCESS) return Note(walk, status);
    KRVN_FUZZ_CHECK(chars < 512);
    ValueData value{type, std::vector<BYTE>(bytes)};
    std::unique_ptr<BYTE[]> exact(new BYTE[bytes]);
    DWORD size = bytes;
    chars = 512;
    status = RegEnumValueW(key, i, name, &chars, nullptr, &type, exact.get(), &size);
    if (status != ERROR_SUCCESS) return Note(walk, status);
    KRVN_FUZZ_CHECK(size == bytes && type == value.type);
    std::copy(exact.get(), exact.get() + size, value.bytes.begin());
    values[std::wstring(name, chars)] = std::move(value);
  }
  if (depth >= 8) return;
  for (DWORD i = 0; walk.entries < kMaxEntries; ++i, ++walk.entries) {
    WCHAR name[512];
    DWORD chars = 512;
    LSTATUS status = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return Note(walk, status);
    HKEY child = nullptr;
    status = RegOpenKeyExW(key, std::wstring(name, chars).c_str(), 0, KEY_READ, &child);
    if (status != ERROR_SUCCESS) return Note(walk, status);
    WalkKey(child, path + L"\\" + std::wstring(name, chars), depth + 1, walk);
    RegCloseKey(child);
  }
}

Walk WalkAll() {
  Walk walk;
  const std::pair<HKEY, const wchar_t*> roots[] = {{HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},
                                                   {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
                                                   {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
                                                   {HKEY_USERS, L"HKEY_USERS"}};
  for (const auto& [root, name] : roots) WalkKey(root, name, 0, walk);
  return walk;
}

// Reads the filter's settings as it does: 4 bytes each.
LSTATUS ReadSettings() {
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  for (const wchar_t* name : {L"FilterDebug", L"Interlaced", L"ProcOutTimeOut", L"YV12Only"}) {
    std::unique_ptr<DWORD> value(new DWORD(0));
    DWORD type = 0, size = sizeof(DWORD);
    status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.get()), &size);
    if (status == ERROR_SUCCESS) KRVN_FUZZ_CHECK(size <= sizeof(DWORD));
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_MORE_DATA)
      break;
    status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return status;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = krvn::fuzz::PrivateDir() + "/registry.reg";
  krvn::fuzz::WriteFile(path, data, size);
  const std::string original(reinterpret_cast<const char*>(data), size);

  const LSTATUS settings = ReadSettings();
  KRVN_FUZZ_CHECK(settings == ERROR_SUCCESS || settings == ERROR_FILE_NOT_FOUND ||
                  settings == ERROR_BADDB);
  const Walk before = WalkAll();

  const BYTE probe[] = {0x6B, 0x72, 0x76, 0x6E};
  HKEY key = nullptr;
  LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\KrvnFuzzProbe", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
  LSTATUS changed = created;
  if (created == ERROR_SUCCESS) {
    changed = RegSetValueExW(key, L"Probe", 0, REG_BINARY, probe, sizeof(probe));
    RegCloseKey(key);
  }

  if (settings == ERROR_BADDB || before.failure == ERROR_BADDB) {
    // A damaged file: refused throughout, explained, and never replaced.
    KRVN_FUZZ_CHECK(settings == ERROR_BADDB && before.failure == ERROR_BADDB);
    KRVN_FUZZ_CHECK(created == ERROR_BADDB);
    KRVN_FUZZ_CHECK(krvn::win32::RegistryProblem().find(": line ") != std::string::npos);
    KRVN_FUZZ_CHECK(FileBytes(path) == original);
    return 0;
  }
  KRVN_FUZZ_CHECK(before.failure == ERROR_SUCCESS);
  KRVN_FUZZ_CHECK(created == ERROR_SUCCESS && changed == ERROR_SUCCESS);
  const Walk after = WalkAll();
  KRVN_FUZZ_CHECK(after.failure == ERROR_SUCCESS);
  if (before.entries >= kMaxEntries || after.entries >= kMaxEntries) return 0;

  // The rewritten file holds everything the old one did, and the change.
  Tree expected = before.tree;
  const std::wstring software = L"HKEY_CURRENT_USER\\Software";
  // Names keep the case they were first written with.
  std::wstring parent = software;
  for (const auto& [name, values] : after.tree) {
    if (name.size() == software.size() && lstrcmpiW(name.c_str(), software.c_str()) == 0)
      parent = name;
  }
  expected[parent];
  std::wstring probe_key = parent + L"\\KrvnFuzzProbe";
  for (const auto& [name, values] : after.tree) {
    if (name.size() == probe_key.size() && lstrcmpiW(name.c_str(), probe_key.c_str()) == 0)
      probe_key = name;
  }
  auto& probe_values = expected[probe_key];
  std::wstring probe_name = L"Probe";
  for (const auto& [name, value] : probe_values) {
    if (lstrcmpiW(name.c_str(), L"Probe") == 0) probe_name = name;
  }
  probe_values[probe_name] = ValueData{REG_BINARY, std::vector<BYTE>(probe, probe + 4)};
  KRVN_FUZZ_CHECK(after.tree == expected);
  return 0;
}
