#include "utility/environment.h"

#include <stdlib.h>

#include <string>

#include "platform/windows.h"

namespace {

#ifdef _WIN32
constexpr WCHAR kSeparator = L'\\';
#else
constexpr WCHAR kSeparator = L'/';
#endif

// The paths; a command (KRVN_SHELL_OPEN) only when it names a file rather than a program to
// look for on the PATH, and the debug log not when it is "-", standard error.
constexpr LPCWSTR kPathVariables[] = {
    L"KRVN_BOARD",       L"KRVN_BOARD_JOURNAL", L"KRVN_BOARD_DIR",
    L"KRVN_REGISTRY",    L"KRVN_DEBUG_LOG",     L"KRVN_SYSFS_ROOT",
    L"KRVN_DEVICE_ROOT", L"KRVN_SHELL_OPEN",    L"TMPDIR",
};

bool IsSeparator(WCHAR c) { return c == L'/' || c == L'\\'; }

bool IsRelative(const std::wstring& path) {
  return !path.empty() && !IsSeparator(path[0]) && !(path.size() >= 2 && path[1] == L':');
}

std::wstring Variable(LPCWSTR name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

void SetVariable(LPCWSTR name, const std::wstring& value) {
#ifdef _WIN32
  // The C run time, through which the board library reads it, keeps its own copy.
  _wputenv_s(name, value.c_str());
#else
  SetEnvironmentVariableW(name, value.c_str());
#endif
}

}  // namespace

void AnchorEnvironmentPaths() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return;
  std::wstring start(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, start.data());
  if (length == 0 || length >= size) return;
  start.resize(length);
  if (!IsSeparator(start.back())) start += kSeparator;
  for (LPCWSTR name : kPathVariables) {
    const std::wstring value = Variable(name);
    if (!IsRelative(value) || value == L"-") continue;
    if (std::wstring(name) == L"KRVN_SHELL_OPEN" &&
        value.find_first_of(L"/\\") == std::wstring::npos) {
      continue;
    }
    SetVariable(name, start + value);
  }
}
